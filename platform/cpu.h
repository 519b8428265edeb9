// How many processors this process may run on.
#pragma once

#include <cstddef>
#include <cstdint>

// The processors in the process's CPU affinity mask (what taskset allows),
// at least 1.
int UsableCores();

// Bytes the process may still map under its address-space limit, or -1
// when it has none (or it cannot be known).
int64_t AddressSpaceRoom();

// Keeps asynchronous signals (Ctrl-C, SIGTERM, SIGHUP and the like) away from
// the calling thread, so that they reach the main thread, whose console
// flush holds them off while it writes. Worker threads call it first.
void BlockSignalsInThisThread();

// Gives the processor to another thread that is ready to run, if any.
void YieldThread();

// A thread started by StartThread, to be joined.
struct ThreadHandle {
    unsigned long id;
};

// Starts a joinable thread running entry(argument) on a stack of stackBytes,
// with every signal blocked from its first instruction. Returns false when
// the system refuses one (a thread limit, no memory): the caller goes on
// with the threads it has.
// entry gets argument as it is: nothing is allocated for the start, so a
// thread that never allocates never makes the allocator give it a heap.
bool StartThread(void* (*entry)(void*), void* argument, size_t stackBytes, ThreadHandle* thread);
void JoinThread(ThreadHandle thread);
