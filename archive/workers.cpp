#include "archive/workers.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "platform/cpu.h"

namespace {

// Jobs follow one another within a fraction of a millisecond, and a worker
// put to sleep takes tens of microseconds to wake: a worker that finds no
// job first watches for the next one this many turns before it sleeps.
constexpr int spinTurns = 4000;

inline void PauseTurn()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

} // namespace

struct WorkerPool {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable finished;
    // Bumped by every StartJob under the lock; atomic, so that an idle
    // worker can watch it without the lock.
    std::atomic<unsigned long> generation{0};
    WorkerTask task = nullptr;
    void* context = nullptr;
    int count = 0;
    std::atomic<int> next{0};
    int done = 0; // tasks finished, under lock
    int busy = 0; // workers inside a job, under lock
    bool stopping = false;
    int wanted = 1;       // threads in all, the caller included
    int running = 0;      // workers started
    bool refused = false; // the system refused a thread: start no more
    bool inlineJob = false;
    int jobWorkers = 0; // workers that take part in the current job
    ThreadHandle threads[mostPoolThreads];
    struct Seat {
        WorkerPool* pool;
        int index;
    } seats[mostPoolThreads];
};

namespace {

// Takes tasks of the job until none is left; returns how many it ran.
int RunTasks(std::atomic<int>& next, WorkerTask task, void* context, int count, int thread)
{
    int ran = 0;
    for (;;) {
        const int index = next.fetch_add(1, std::memory_order_relaxed);
        if (index >= count) return ran;
        task(context, index, thread);
        ++ran;
    }
}

// A worker counts as busy from taking a job until it has left it, so that no
// late worker can take a task index of the next job for the last one's task.
void* WorkerLoop(void* argument)
{
    const auto* seat = static_cast<const WorkerPool::Seat*>(argument);
    WorkerPool* p = seat->pool;
    BlockSignalsInThisThread();
    unsigned long seen = 0;
    for (;;) {
        WorkerTask task;
        void* context;
        int count;
        for (int turn = 0; turn < spinTurns && p->generation.load(std::memory_order_acquire) == seen;
             ++turn) {
            PauseTurn();
        }
        {
            std::unique_lock<std::mutex> hold(p->lock);
            p->wake.wait(
                hold, [&] { return p->generation.load(std::memory_order_relaxed) != seen || p->stopping; });
            if (p->stopping) return nullptr;
            seen = p->generation.load(std::memory_order_relaxed);
            // Workers beyond the job's share sit it out: a pool set to fewer
            // threads than it has started still runs at most that many.
            if (seat->index >= p->jobWorkers) {
                hold.unlock();
                p->wake.notify_one();
                continue;
            }
            task = p->task;
            context = p->context;
            count = p->count;
            ++p->busy;
        }
        // The wake spreads as a tree: each worker woken wakes two more, so
        // the thread that started the job pays for one wake, not for all.
        p->wake.notify_one();
        p->wake.notify_one();
        const int ran = RunTasks(p->next, task, context, count, seat->index + 1);
        std::lock_guard<std::mutex> hold(p->lock);
        p->done += ran;
        --p->busy;
        if (p->busy == 0 || p->done == p->count) p->finished.notify_all();
    }
}

} // namespace

WorkerPool* CreatePool()
{
    return new (std::nothrow) WorkerPool;
}

void FreePool(WorkerPool* pool)
{
    if (pool == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        pool->stopping = true;
    }
    pool->wake.notify_all();
    for (int i = 0; i < pool->running; ++i) JoinThread(pool->threads[i]);
    delete pool;
}

void SetPoolThreads(WorkerPool* pool, int threads)
{
    if (pool == nullptr) return;
    pool->wanted = threads < 1 ? 1 : threads > mostPoolThreads ? mostPoolThreads : threads;
}

void StartJob(WorkerPool* pool, WorkerTask task, void* context, int count)
{
    if (pool == nullptr) {
        for (int i = 0; i < count; ++i) task(context, i, 0);
        return;
    }
    if (pool->wanted <= 1 || count <= 1) {
        pool->inlineJob = true;
        for (int i = 0; i < count; ++i) task(context, i, 0);
        return;
    }
    pool->inlineJob = false;
    // Should the system refuse a thread, the job still ends: the caller runs
    // what no worker takes.
    while (pool->running < pool->wanted - 1 && !pool->refused) {
        pool->seats[pool->running] = WorkerPool::Seat{pool, pool->running};
        if (StartThread(WorkerLoop, &pool->seats[pool->running], workerStackBytes,
                        &pool->threads[pool->running])) {
            ++pool->running;
        } else {
            pool->refused = true;
        }
    }
    std::unique_lock<std::mutex> hold(pool->lock);
    pool->finished.wait(hold, [pool] { return pool->busy == 0; });
    pool->task = task;
    pool->context = context;
    pool->count = count;
    pool->done = 0;
    pool->jobWorkers = pool->wanted - 1;
    pool->next.store(0, std::memory_order_relaxed);
    pool->generation.fetch_add(1, std::memory_order_release);
    hold.unlock();
    pool->wake.notify_one();
}

void WaitForCount(const std::atomic<int>& count, int target)
{
    for (int turn = 0; count.load(std::memory_order_acquire) < target; ++turn) {
        if (turn < spinTurns) {
            PauseTurn();
        } else {
            YieldThread();
        }
    }
}

void WaitJob(WorkerPool* pool)
{
    if (pool == nullptr || pool->inlineJob) return;
    const int ran = RunTasks(pool->next, pool->task, pool->context, pool->count, 0);
    std::unique_lock<std::mutex> hold(pool->lock);
    pool->done += ran;
    pool->finished.wait(hold, [pool] { return pool->done == pool->count && pool->busy == 0; });
}
