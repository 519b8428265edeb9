// Creating the file an operation writes.
#pragma once

#include "platform/files.h"

// Creates name, or empties the existing file of that name, for raw bytes.
// Refuses (returns false) when name is the very file that input has open, or
// standard input or standard output, under any name or hard link, or when a
// check or the emptying fails. A refusal leaves nothing behind: a file this
// call created is removed, an existing one is unchanged.
bool CreateDestination(const FileName& name, FileHandle input, FileHandle* destination);
