#include "archive/destination.h"

namespace {
// False when file must not be written: it is the file being read, or the
// console's input or output, or its identity cannot be known.
bool IsFreeDestination(FileHandle file, FileHandle input)
{
    FileIdentity destination;
    FileIdentity read;
    bool console = true;
    if (IdentifyFile(file, &destination) != 0 || IdentifyFile(input, &read) != 0) return false;
    if (SameIdentity(destination, read)) return false;
    return IsConsoleFile(destination, &console) == 0 && !console;
}
} // namespace

bool CreateDestination(const FileName& name, FileHandle input, FileHandle* destination)
{
    FileHandle file;
    bool created = false;
    if (CreateOrOpen(name, &file, &created) != 0) return false;
    // Every check first, on the open file: no window in which a check by name
    // could pass and a different file be emptied. Emptying is the last step,
    // so a refusal leaves an existing file as it was; a created file is
    // already empty.
    if (!IsFreeDestination(file, input) || (!created && EmptyFile(file) != 0)) {
        if (created) {
            RemoveCreated(name, &file);
        } else {
            CloseFile(&file);
        }
        return false;
    }
    *destination = file;
    return true;
}
