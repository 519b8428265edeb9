// The unpacker: checks an archive's head, rebuilds the code tree from its
// counts, restores the file block by block with a progress gauge and fixes
// its length at the stored size.
#pragma once

#include "platform/file_name.h"
#include "platform/files.h"

// Restores the archive source into the file destination and reports on the
// console. Failures to open the archive, a head that is not an archive's and
// a destination that cannot be created are reported and return; any other
// failed operation is fatal. The archive's bytes are untrusted: any file
// gives a reported failure or a destination file, never a crash.
void Unpack(FileName source, FileName destination);

// The unpacker's steps up to its block loop, which the reference shares: the
// three report lines, the archive opened and its head read and tested, the
// counts read and the tree built (coded archives), the destination created.
// Returns false once it has reported a failure (nothing left open); a fatal
// failure ends the run.
bool OpenArchiveAndDestination(const FileName& source, const FileName& destination, FileHandle* archive,
                               FileHandle* output);
