// A small pool of worker threads that runs one job at a time: tasks
// 0..count-1 of one procedure, in any order, each exactly once.
//
// The engine's main thread starts a job, does its reads and writes, then
// waits; while waiting it runs remaining tasks itself. Tasks touch no file
// and no console and must not end the process.
#pragma once

using WorkerTask = void (*)(void* context, int task);

// Sets how many threads run tasks (the waiting caller included). 1 or less:
// every job runs on the caller inside StartJob. Must not be called while a
// job runs.
void SetWorkerThreads(int threads);
int WorkerThreads();

// Starts tasks 0..count-1 of task. Only one job runs at a time: call
// WaitJob before the next StartJob.
void StartJob(WorkerTask task, void* context, int count);

// Returns once every task of the job has finished.
void WaitJob();
