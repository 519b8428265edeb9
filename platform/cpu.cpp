#include "platform/cpu.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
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

int64_t AddressSpaceRoom()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
    // The first field of statm: the pages mapped now.
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[64] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return -1;
    const int64_t mapped = std::strtoll(text, nullptr, 10) * sysconf(_SC_PAGESIZE);
    const auto cap = static_cast<int64_t>(limit.rlim_cur);
    return mapped >= cap ? 0 : cap - mapped;
}

void YieldThread()
{
    sched_yield();
}

void BlockSignalsInThisThread()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

static_assert(sizeof(pthread_t) == sizeof(unsigned long), "pthread_t is held as an unsigned long");

bool StartThread(void* (*entry)(void*), void* argument, size_t stackBytes, ThreadHandle* thread)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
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
    const bool started = pthread_create(&id, &attributes, entry, argument) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
    if (!started) return false;
    thread->id = static_cast<unsigned long>(id);
    return true;
}

void JoinThread(ThreadHandle thread)
{
    pthread_join(static_cast<pthread_t>(thread.id), nullptr);
}
