// Descriptors as streams, for the library: reads to the end or until a
// buffer is full, and writes of every byte from the current position. Each
// returns 0 or the errno of the call that failed, as the calling thread saw
// it. Nothing here seeks, cuts or lengthens a descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/uio.h>

// Reads until n bytes arrived or the input ended; *got receives how many.
int ReadFull(int fd, uint8_t* buffer, size_t n, size_t* got);

// Writes all n bytes, continuing partial writes, retrying interrupted ones,
// and waiting (poll) on a non-blocking descriptor that is full. A write
// that stores nothing without an error is ENOSPC. *written (may be null)
// receives the bytes written before a failure.
int WriteFull(int fd, const uint8_t* buffer, size_t n, size_t* written);

// WriteFull for count runs one behind the other, by writev: on a file a
// write costs far more than its bytes, so one call for many runs saves
// time. count must not pass the system's IOV_MAX (1024 on Linux). The runs
// are used up as they are written.
int WriteFullRuns(int fd, iovec* runs, int count, size_t* written);

// Facts of an open descriptor: whether pread works on it (a regular file or
// a block device), its size (regular files; 0 otherwise) and its current
// position (seekable ones; 0 otherwise).
struct StreamFacts {
    bool seekable;
    int64_t size;
    int64_t position;
};
int FactsOfDescriptor(int fd, StreamFacts* facts);
