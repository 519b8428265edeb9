// Creating the file an operation writes.
#pragma once

#include <cstdint>

#include "platform/files.h"

// Creates name, or empties the existing file of that name, for raw bytes.
// Refuses (returns false) when name is the very file that input has open, or
// standard input or standard output, under any name or hard link, or when a
// check or the emptying fails. A refusal leaves nothing behind: a file this
// call created is removed, an existing one is unchanged.
bool CreateDestination(const FileName& name, FileHandle input, FileHandle* destination);

// Reserves disk room for the first bytes of destination, a file that
// CreateDestination gave, so that its writes skip the file system's delayed
// allocation (restoring 300 MB ran 1.29x faster so). bytes must be the size
// the file has once the operation is complete: then nothing is left to give
// back. Best effort: where no room can be reserved (a device, a pipe, a file
// system without it, a full disk), the writes allocate as they go. Until
// ForgetDestinationRoom, a fatal report and a break give back what lies
// past the end of what was written.
void ReserveDestinationRoom(FileHandle destination, int64_t bytes);

// The destination is complete or is about to be closed: an end after this
// gives nothing back.
void ForgetDestinationRoom();

// Gives back reserved room past the destination's end; for an operation
// that ends early. Safe in a signal handler.
void GiveBackDestinationRoom();
