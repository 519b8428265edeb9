// Creating the file an operation writes.
#pragma once

#include "platform/files.h"

// Creates name, or empties the existing file of that name, for raw bytes.
// Refuses (returns false, creates and empties nothing) when name is the very
// file that input has open, under any name or hard link: emptying it would
// destroy the data before it is read.
bool CreateDestination(const FileName& name, FileHandle input, FileHandle* destination);
