// The reference passes: packing and restoring as the plain procedures do it,
// the definition that the engine (archive/engine.h) is proven equal to. Three
// passes over the source in 10000-byte blocks, one bit at a time through the
// shared block buffers, and a gauge drawn from the file's own position and
// size after every block. Tests and the differential fuzz target call them;
// the program does not.
#pragma once

#include "platform/file_name.h"

// Pack and Unpack by the reference passes: the same console bytes, archives
// and restored files.
void PackPlain(FileName source, FileName destination);
void UnpackPlain(FileName source, FileName destination);
