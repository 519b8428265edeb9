#include "archive/engine_blocks.h"

#include <cstdlib>

#include "archive/sites.h"
#include "archive/workers.h"
#include "platform/cpu.h"

namespace {
constexpr EngineTuning defaults{
    128 * 1024,  // packBlockBytes: a large block is this times the threads
    128 * 1024,  // unpackBlockBytes: a piece's output may be 8 times larger
    1000 * 1000, // parallelFrom
    8 * 1024,    // joinWindowBytes: real trees join within a few hundred bits
};
EngineTuning tuning = defaults;
int engineThreads = 0;

size_t OrDefault(size_t value, size_t fallback)
{
    return value == 0 ? fallback : value;
}
} // namespace

void SetEngineThreads(int threads)
{
    engineThreads = threads < 0 ? 0 : threads;
}

void SetEngineTuning(const EngineTuning& wanted)
{
    tuning.packBlockBytes = OrDefault(wanted.packBlockBytes, defaults.packBlockBytes);
    tuning.unpackBlockBytes = OrDefault(wanted.unpackBlockBytes, defaults.unpackBlockBytes);
    tuning.parallelFrom = OrDefault(wanted.parallelFrom, defaults.parallelFrom);
    tuning.joinWindowBytes = OrDefault(wanted.joinWindowBytes, defaults.joinWindowBytes);
}

const EngineTuning& Tuning()
{
    return tuning;
}

int ThreadsFor(int64_t inputBytes)
{
    int threads = 1;
    if (inputBytes >= static_cast<int64_t>(tuning.parallelFrom)) {
        threads = engineThreads == 0 ? UsableCores() : engineThreads;
    }
    SetWorkerThreads(threads);
    return threads;
}

bool Reserve(ByteBuffer* buffer, size_t n)
{
    if (n <= buffer->capacity) return true;
    std::free(buffer->data);
    // Page-aligned: reads into it are copied by the kernel at full speed.
    const size_t rounded = (n + 4095) / 4096 * 4096;
    buffer->data = static_cast<uint8_t*>(std::aligned_alloc(4096, rounded));
    buffer->capacity = buffer->data == nullptr ? 0 : n;
    return buffer->data != nullptr;
}

Outcome Advance(ProgressCursor* cursor, int64_t n, bool atEnd)
{
    constexpr int64_t drawEvery = 10000;
    const int64_t end = cursor->consumed + n;
    if (cursor->progress.hook != nullptr) {
        for (int64_t at = (cursor->consumed / drawEvery + 1) * drawEvery; at <= end; at += drawEvery) {
            const Outcome drawn =
                cursor->progress.hook(cursor->progress.context, cursor->headBytes + at, cursor->size);
            if (drawn.code != 0) return drawn;
        }
        if (atEnd) {
            const Outcome drawn =
                cursor->progress.hook(cursor->progress.context, cursor->headBytes + end, cursor->size);
            if (drawn.code != 0) return drawn;
        }
        if (cursor->progress.flush != nullptr) {
            const Outcome flushed = cursor->progress.flush(cursor->progress.context);
            if (flushed.code != 0) return flushed;
        }
    }
    cursor->consumed = end;
    return Success;
}

Outcome ReadLarge(FileHandle input, uint8_t* buffer, size_t n, size_t* got, bool* atEnd,
                  ProgressCursor* cursor, Site readSite)
{
    if (int code = ReadBlock(input, buffer, n, got); code != 0) return Outcome{code, readSite};
    *atEnd = *got < n;
    return QuerySize(input, cursor);
}

Outcome QuerySize(FileHandle input, ProgressCursor* cursor)
{
    if (cursor->progress.hook == nullptr) return Success;
    return Check(FileSize(input, &cursor->size), siteGaugeSize);
}
