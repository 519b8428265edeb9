// The context record behind vx_context: the settings, the worker pool, the
// code tree and the buffers of the packing and unpacking passes, kept
// between calls. Internal to the engine and the library's public calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/engine.h"
#include "archive/workers.h"
#include "huffman/code_tree.h"
#include "vexlan.h"

struct PackState;   // archive/pack_engine.cpp
struct UnpackState; // archive/unpack_engine.cpp

// A byte buffer that keeps its memory between runs and grows on demand; its
// bytes are not cleared, so untouched pages cost nothing. Page-aligned.
struct ByteBuffer {
    uint8_t* data;
    size_t capacity;
};
// Makes room for at least n bytes; returns false when memory runs out.
bool Reserve(ByteBuffer* buffer, size_t n);
void Release(ByteBuffer* buffer);

// Views: the buffers of a block laid out in one room, each on whole pages
// of its own. Under AddressSanitizer a poisoned page follows each, so that
// a run past a view is caught as it is past a buffer of its own.
// ViewRoom: the room a view of n bytes takes; LayOutView: that view at at;
// ClearViews: the whole room addressable again, before it is laid out anew.
size_t ViewRoom(size_t n);
ByteBuffer LayOutView(uint8_t* at, size_t n);
void ClearViews(const ByteBuffer& room);

struct vx_context {
    int threads; // the setting: 0 all usable cores
    EngineTuning tuning;
    vx_progress_fn progress;
    void* progressUser;
    WorkerPool* pool;
    PackState* pack;     // created on the first pack
    UnpackState* unpack; // created on the first restore
    TreeStore tree;
};

// The context's settings back at their defaults, nothing allocated yet.
void InitContext(vx_context* context);
// Frees the buffers and joins the threads; the record itself stays.
void ReleaseContext(vx_context* context);

// The tuning in force (defaults filled in).
const EngineTuning& Tuning(const vx_context* context);

// Threads for an input of inputBytes: 1 below the tuning's parallelFrom,
// else the setting (0: the usable cores), and under an address-space limit
// no more than half the room left holds at perThread bytes each (a stack
// and its buffers), so that one thread's needs always fit. Sets the pool to
// that many.
int ThreadsFor(vx_context* context, int64_t inputBytes, size_t perThread);

// Frees the pack and unpack states (engine files define them).
void FreePackState(PackState* state);
void FreeUnpackState(UnpackState* state);
