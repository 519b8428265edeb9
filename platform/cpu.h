// How many processors this process may run on.
#pragma once

#include <cstddef>

// The processors in the process's CPU affinity mask (what taskset allows),
// at least 1.
int UsableCores();

// Keeps asynchronous signals (Ctrl-C, SIGTERM, SIGHUP and the like) away from
// the calling thread, so that they reach the main thread, whose console
// flush holds them off while it writes. Worker threads call it first.
void BlockSignalsInThisThread();

// A thread started by StartThread, to be joined.
struct ThreadHandle {
    unsigned long id;
};

// Starts a joinable thread running entry(argument) on a stack of stackBytes,
// with every signal blocked from its first instruction. Returns false when
// the system refuses one (a thread limit, no memory): the caller goes on
// with the threads it has.
bool StartThread(void (*entry)(void*), void* argument, size_t stackBytes, ThreadHandle* thread);
void JoinThread(ThreadHandle thread);
