// How many processors this process may run on.
#pragma once

// The processors in the process's CPU affinity mask (what taskset allows),
// at least 1.
int UsableCores();

// Keeps asynchronous signals (Ctrl-C, SIGTERM, SIGHUP and the like) away from
// the calling thread, so that they reach the main thread, whose console
// flush holds them off while it writes. Worker threads call it first.
void BlockSignalsInThisThread();

// Starts a detached thread running entry(argument). Returns false when the
// system refuses one (a thread limit, no memory): the caller goes on with
// the threads it has.
bool StartDetachedThread(void (*entry)(void*), void* argument);
