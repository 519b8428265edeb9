// A small pool of worker threads that runs one job at a time: tasks
// 0..count-1 of one procedure, in any order, each exactly once. A context
// owns its pool; FreePool stops and joins its threads.
//
// The caller starts a job, does its reads and writes, then waits; while
// waiting it runs remaining tasks itself, so a pool of N threads starts
// N - 1 workers. Tasks touch no file descriptor the caller writes, no
// console, allocate nothing (so that no thread needs a heap of its own) and
// never end the process.
#pragma once

#include <atomic>
#include <cstddef>

// Each worker's stack: deep enough for the kernels (a few tables of counts),
// small enough that many threads fit under an address-space limit.
constexpr size_t workerStackBytes = 256 * 1024;

// The most threads a pool runs, the caller included.
constexpr int mostPoolThreads = 256;

// Tasks are handed out in index order: when a task starts, every task of
// its job with a lower index has been taken and runs or has finished, so a
// task may wait for those (WaitForCount), never for a later one.

struct WorkerPool;
// thread: which of the job's threads runs the task, from 0 (the caller) to
// the pool's thread count less 1; no two tasks run on one thread at once,
// so a task may use what belongs to its thread without a lock.
using WorkerTask = void (*)(void* context, int task, int thread);

// A pool with no worker yet; null when memory runs out.
WorkerPool* CreatePool();
void FreePool(WorkerPool* pool);

// A null pool runs every job on the caller.

// Sets how many threads run tasks in all, the caller included (1 or less:
// every job runs on the caller inside StartJob). Workers are started on the
// first job that needs them; when the system refuses one, fewer are used.
// Must not be called while a job runs.
void SetPoolThreads(WorkerPool* pool, int threads);

// Starts tasks 0..count-1 of task. Only one job runs at a time: call
// WaitJob before the next StartJob.
void StartJob(WorkerPool* pool, WorkerTask task, void* context, int count);

// Returns once every task of the job has finished.
void WaitJob(WorkerPool* pool);

// Returns once count (acquire) has reached target: for a task that needs
// what earlier tasks of its job leave, each adding one to count when done.
// Spins, then yields the processor, as those tasks are already running.
void WaitForCount(const std::atomic<int>& count, int target);
