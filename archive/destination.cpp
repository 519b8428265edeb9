#include "archive/destination.h"

bool CreateDestination(const FileName& name, FileHandle input, FileHandle* destination)
{
    FileHandle created;
    if (OpenForCreate(name, &created) != 0) return false;
    // Open first, empty after the comparison: no window in which a check by
    // name could pass and a different file be emptied.
    // A failed comparison refuses too: it cannot show the file is another.
    bool same = true;
    if (SameFile(created, input, &same) != 0 || same || EmptyFile(created) != 0) {
        CloseFile(&created);
        return false;
    }
    *destination = created;
    return true;
}
