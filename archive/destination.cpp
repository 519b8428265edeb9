#include "archive/destination.h"

bool CreateDestination(const FileName& name, FileHandle input, FileHandle* destination)
{
    FileHandle created;
    if (OpenForCreate(name, &created) != 0) return false;
    // Open first, empty after the comparison: no window in which a check by
    // name could pass and a different file be emptied.
    if (SameFile(created, input) || EmptyFile(created) != 0) {
        CloseFile(&created);
        return false;
    }
    *destination = created;
    return true;
}
