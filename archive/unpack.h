// The unpacker: checks an archive's head, rebuilds the code tree from its
// counts, restores the file block by block with a progress gauge and fixes
// its length at the stored size.
#pragma once

#include "platform/file_name.h"

// Restores the archive source into the file destination and reports on the
// console. Failures to open the archive, a head that is not an archive's and
// a destination that cannot be created are reported and return; any other
// failed operation is fatal. The archive's bytes are untrusted: any file
// gives a reported failure or a destination file, never a crash.
void Unpack(FileName source, FileName destination);
