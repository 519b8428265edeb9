#include "platform/cpu.h"

#include <csignal>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

int UsableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

void BlockSignalsInThisThread()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

namespace {
struct ThreadStart {
    void (*entry)(void*);
    void* argument;
};

void* RunThread(void* start)
{
    const ThreadStart s = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    s.entry(s.argument);
    return nullptr;
}
} // namespace

static_assert(sizeof(pthread_t) == sizeof(unsigned long), "pthread_t is held as an unsigned long");

bool StartThread(void (*entry)(void*), void* argument, size_t stackBytes, ThreadHandle* thread)
{
    auto* start = new (std::nothrow) ThreadStart{entry, argument};
    if (start == nullptr) return false;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete start;
        return false;
    }
    // A small explicit stack: the default follows the stack limit (often
    // 8 MB a thread), which address-space limits cannot afford for many.
    pthread_attr_setstacksize(&attributes, stackBytes);
    // The thread starts with every signal blocked (it inherits the mask), so
    // none can reach it before it blocks them itself.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    pthread_t id;
    const bool started = pthread_create(&id, &attributes, RunThread, start) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
    if (!started) {
        delete start;
        return false;
    }
    thread->id = static_cast<unsigned long>(id);
    return true;
}

void JoinThread(ThreadHandle thread)
{
    pthread_join(static_cast<pthread_t>(thread.id), nullptr);
}
