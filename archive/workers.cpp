#include "archive/workers.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/cpu.h"

namespace {

// The threads are detached and their state is never destroyed: the process
// may end at any moment (a fatal report, Ctrl-C) with workers asleep.
struct Pool {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable finished;
    unsigned long generation = 0; // bumped by every StartJob
    WorkerTask task = nullptr;
    void* context = nullptr;
    int count = 0;
    std::atomic<int> next{0};
    int done = 0;         // tasks finished, under lock
    int busy = 0;         // workers inside a job, under lock
    int running = 0;      // threads started
    bool refused = false; // the system refused a thread: start no more
};

Pool* pool = nullptr;
int threadsWanted = 1;
bool jobInline = false;

// Takes tasks of the job until none is left; returns how many it ran.
int RunTasks(std::atomic<int>& next, WorkerTask task, void* context, int count)
{
    int ran = 0;
    for (;;) {
        const int index = next.fetch_add(1, std::memory_order_relaxed);
        if (index >= count) return ran;
        task(context, index);
        ++ran;
    }
}

// A worker counts as busy from taking a job until it has left it, so that no
// late worker can take a task index of the next job for the last one's task.
void WorkerLoop(void* argument)
{
    Pool* p = static_cast<Pool*>(argument);
    BlockSignalsInThisThread();
    unsigned long seen = 0;
    for (;;) {
        WorkerTask task;
        void* context;
        int count;
        {
            std::unique_lock<std::mutex> hold(p->lock);
            p->wake.wait(hold, [&] { return p->generation != seen; });
            seen = p->generation;
            task = p->task;
            context = p->context;
            count = p->count;
            ++p->busy;
        }
        const int ran = RunTasks(p->next, task, context, count);
        std::lock_guard<std::mutex> hold(p->lock);
        p->done += ran;
        --p->busy;
        if (p->busy == 0 || p->done == p->count) p->finished.notify_all();
    }
}

} // namespace

void SetWorkerThreads(int threads)
{
    // More threads than tasks a job ever has would only sleep.
    constexpr int mostThreads = 256;
    threadsWanted = threads < 1 ? 1 : threads > mostThreads ? mostThreads : threads;
}

int WorkerThreads()
{
    return threadsWanted;
}

void StartJob(WorkerTask task, void* context, int count)
{
    if (threadsWanted <= 1 || count <= 1) {
        jobInline = true;
        for (int i = 0; i < count; ++i) task(context, i);
        return;
    }
    jobInline = false;
    if (pool == nullptr) pool = new Pool;
    // The caller helps while it waits, so threadsWanted - 1 workers suffice;
    // one more keeps every core busy while the caller is in a read or write.
    // Should the system refuse a thread, the job still ends: the caller runs
    // what no worker takes.
    while (pool->running < threadsWanted && !pool->refused) {
        if (StartDetachedThread(WorkerLoop, pool)) {
            ++pool->running;
        } else {
            pool->refused = true;
        }
    }
    std::unique_lock<std::mutex> hold(pool->lock);
    pool->finished.wait(hold, [] { return pool->busy == 0; });
    pool->task = task;
    pool->context = context;
    pool->count = count;
    pool->done = 0;
    pool->next.store(0, std::memory_order_relaxed);
    ++pool->generation;
    pool->wake.notify_all();
}

void WaitJob()
{
    if (jobInline) return;
    Pool& p = *pool;
    const int ran = RunTasks(p.next, p.task, p.context, p.count);
    std::unique_lock<std::mutex> hold(p.lock);
    p.done += ran;
    p.finished.wait(hold, [&] { return p.done == p.count && p.busy == 0; });
}
