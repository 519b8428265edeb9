// Reading at a position without moving the file's own position, so that
// several threads can read parts of one file at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/files.h"

// Reads up to n bytes from offset; *got receives how many arrived, fewer
// than n only at the end of the file (interrupted or partial reads are
// continued). Returns 0 or the errno of the failed read. Safe to call from
// several threads at once.
int ReadAt(FileHandle file, uint8_t* buffer, size_t n, int64_t offset, size_t* got);
