/*
 * Sets up and tears down the engine's context, decides how many threads a run gets, and supplies
 * the page-aligned buffers and input reads that the passes build on. InitContext has to come
 * first, since the thread choice reads the tuning and pool pointer it sets. A buffer grown by
 * Reserve can be split into views, with ClearViews run before each new layout. Reads report a
 * status plus a byte count, so the end of input shows as a short count and not as an error.
 */
#include "archive/engine_blocks.h"

#include <cstdlib>
#include <cstring>

#include "archive/engine_context.h"
#include "platform/cpu.h"
#include "platform/read_at.h"
#include "platform/stream_io.h"

#if defined(__SANITIZE_ADDRESS__)
#define VX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VX_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef VX_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace {
#ifdef VX_ADDRESS_SANITIZER
constexpr size_t viewGuardBytes = 4096;
#else
constexpr size_t viewGuardBytes = 0;
#endif

// Rounds up to whole 4096-byte pages: 0 stays 0, 1 gives 4096 and 4097 gives 8192.
size_t PageRounded(size_t n)
{
    return (n + 4095) / 4096 * 4096;
}

constexpr EngineTuning defaults{
    128 * 1024,  // packBlockBytes
    128 * 1024,  // unpackBlockBytes: a piece's output may be 8 times larger
    1000 * 1000, // parallelFrom
    512,         // joinWindowBytes: real trees join within a few dozen bits; a piece
                 // that does not is decoded on serially
};

size_t OrDefault(size_t value, size_t fallback)
{
    return value == 0 ? fallback : value;
}
} // namespace

// Overwrites the pointers without freeing them, so a context already in use must go through
// ReleaseContext first.
void InitContext(vx_context* context)
{
    context->threads = 0;
    context->tuning = defaults;
    context->progress = nullptr;
    context->progressUser = nullptr;
    context->pool = nullptr;
    context->pack = nullptr;
    context->unpack = nullptr;
    context->tree.used = 0;
}

// The pool goes first, so its threads are joined before the buffers they work on are freed.
void ReleaseContext(vx_context* context)
{
    FreePool(context->pool);
    context->pool = nullptr;
    FreePackState(context->pack);
    context->pack = nullptr;
    FreeUnpackState(context->unpack);
    context->unpack = nullptr;
}

// Replaces all four sizes at once: a zero drops an earlier custom value and does not keep it.
void SetEngineTuning(vx_context* context, const EngineTuning& wanted)
{
    EngineTuning& tuning = context->tuning;
    tuning.packBlockBytes = OrDefault(wanted.packBlockBytes, defaults.packBlockBytes);
    tuning.unpackBlockBytes = OrDefault(wanted.unpackBlockBytes, defaults.unpackBlockBytes);
    tuning.parallelFrom = OrDefault(wanted.parallelFrom, defaults.parallelFrom);
    tuning.joinWindowBytes = OrDefault(wanted.joinWindowBytes, defaults.joinWindowBytes);
}

const EngineTuning& Tuning(const vx_context* context)
{
    return context->tuning;
}

int ThreadsFor(vx_context* context, int64_t inputBytes, size_t perThread)
{
    int threads = 1;
    if (inputBytes >= static_cast<int64_t>(context->tuning.parallelFrom)) {
        threads = context->threads == 0 ? UsableCores() : context->threads;
    }
    // A larger setting would only size buffers for threads that never run.
    if (threads > mostPoolThreads) threads = mostPoolThreads;
    const int64_t room = threads > 1 ? AddressSpaceRoom() : -1;
    if (room >= 0) {
        // With 64 MiB of room and 8 MiB per thread, half the room holds 4 threads; a fit of 0
        // still gives one.
        const int64_t fit = room / 2 / static_cast<int64_t>(perThread);
        if (fit < threads) threads = fit < 1 ? 1 : static_cast<int>(fit);
    }
    if (threads > 1 && context->pool == nullptr) {
        context->pool = CreatePool();
        if (context->pool == nullptr) threads = 1;
    }
    // Also done for a single thread, so a pool left from a larger run does not keep its old count.
    if (context->pool != nullptr) SetPoolThreads(context->pool, threads);
    return threads;
}

// Growing discards the old bytes and invalidates pointers and views into them; on failure the
// buffer is left empty.
bool Reserve(ByteBuffer* buffer, size_t n)
{
    if (n <= buffer->capacity) return true;
    std::free(buffer->data);
    // Page-aligned: reads into it are copied by the kernel at full speed.
    const size_t rounded = PageRounded(n);
    buffer->data = static_cast<uint8_t*>(std::aligned_alloc(4096, rounded));
    buffer->capacity = buffer->data == nullptr ? 0 : n;
    return buffer->data != nullptr;
}

size_t ViewRoom(size_t n)
{
    return PageRounded(n) + viewGuardBytes;
}

// The view's capacity is its whole pages, which may exceed n.
ByteBuffer LayOutView(uint8_t* at, size_t n)
{
    const size_t pages = PageRounded(n);
#ifdef VX_ADDRESS_SANITIZER
    ASAN_POISON_MEMORY_REGION(at + pages, viewGuardBytes);
#endif
    return ByteBuffer{at, pages};
}

void ClearViews(const ByteBuffer& room)
{
#ifdef VX_ADDRESS_SANITIZER
    ASAN_UNPOISON_MEMORY_REGION(room.data, room.capacity);
#endif
    (void)room;
}

void Release(ByteBuffer* buffer)
{
    std::free(buffer->data);
    buffer->data = nullptr;
    buffer->capacity = 0;
}

vx_status ReadInput(const EngineInput& input, uint8_t* buffer, size_t n, int64_t offset, size_t* got)
{
    *got = 0;
    if (input.memory != nullptr) {
        if (offset < input.size) {
            const int64_t left = input.size - offset;
            *got = left < static_cast<int64_t>(n) ? static_cast<size_t>(left) : n;
            std::memcpy(buffer, input.memory + offset, *got);
        }
        return statusOk;
    }
    // A streamed read ignores offset, so its blocks must be requested in order.
    const int error = input.streamed ? ReadFull(input.fd, buffer, n, got)
                                     : ReadAt(FileHandle{input.fd}, buffer, n, input.start + offset, got);
    return error == 0 ? statusOk : Failed(VX_ERROR_INPUT, error);
}
