// What the engine's packing and unpacking passes share: the tuning, the
// choice of threads, reusable buffers and the progress steps. Internal to
// archive/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/engine.h"

// The tuning in force (defaults filled in).
const EngineTuning& Tuning();

// Threads for an input of inputBytes: 1 below Tuning().parallelFrom, else
// the engine's setting (0: the usable cores). Also sets the worker pool.
int ThreadsFor(int64_t inputBytes);

// A byte buffer that keeps its memory between runs and grows on demand; its
// bytes are not cleared, so untouched pages cost nothing. Page-aligned.
// Used as module storage, zero at start.
struct ByteBuffer {
    uint8_t* data;
    size_t capacity;
};
// Makes room for at least n bytes; returns false when memory runs out.
bool Reserve(ByteBuffer* buffer, size_t n);

// Progress through the input: the gauge draws of the reference passes fall at
// every 10000 bytes of data and once more after the last, short block.
struct ProgressCursor {
    Progress progress;
    int64_t headBytes; // input bytes before the data (an archive's head)
    int64_t consumed;  // data bytes consumed
    int64_t size;      // the input's size from the last query
};

// Consumes n more data bytes, calling the hook at every multiple of 10000 in
// between, and once more at the end when atEnd (the block was short).
Outcome Advance(ProgressCursor* cursor, int64_t n, bool atEnd);

// Asks the input's size for the progress (when there is a hook): once per
// large block.
Outcome QuerySize(FileHandle input, ProgressCursor* cursor);

// Reads up to n bytes, then asks the input's size for the progress; *atEnd
// when fewer than n arrived.
Outcome ReadLarge(FileHandle input, uint8_t* buffer, size_t n, size_t* got, bool* atEnd,
                  ProgressCursor* cursor, Site readSite);

inline Outcome Check(int code, Site site)
{
    return code == 0 ? Success : Outcome{code, site};
}
