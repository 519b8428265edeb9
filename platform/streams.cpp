/*
 * Wraps the POSIX calls behind the standard streams. Two startup probes keep what the process
 * inherited in file-level flags, and later queries read those flags, because the descriptors and
 * the signal's handling may have changed by then. Both writers share one loop that carries on
 * after partial writes.
 */
#include "platform/streams.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {
bool closedAtStart[3] = {false, false, false};
bool pipeSignalIgnored = false;

int WriteAll(int fd, const char* bytes, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, bytes, n);
        // An interrupted write moved no bytes, so the same call is repeated.
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        // Without this, zero progress would loop forever.
        if (w == 0) return EIO;
        bytes += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}
} // namespace

void NoteClosedStandardStreams()
{
    for (int fd = 0; fd < 3; ++fd) closedAtStart[fd] = fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

bool StandardStreamWasClosed(FileHandle stream)
{
    return stream.fd >= 0 && stream.fd < 3 && closedAtStart[stream.fd];
}

bool IsTerminal(FileHandle stream)
{
    return !StandardStreamWasClosed(stream) && isatty(stream.fd) != 0;
}

bool SameTerminal(FileHandle a, FileHandle b)
{
    if (!IsTerminal(a) || !IsTerminal(b)) return false;
    struct stat first;
    struct stat second;
    // st_rdev is the terminal's own device number; st_dev would name the filesystem holding its
    // node.
    return fstat(a.fd, &first) == 0 && fstat(b.fd, &second) == 0 && first.st_rdev == second.st_rdev;
}

void NotePipeSignal()
{
    struct sigaction inherited;
    pipeSignalIgnored = sigaction(SIGPIPE, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN;
}

bool PipeSignalWasIgnored()
{
    return pipeSignalIgnored;
}

void EndByPipeSignal()
{
    // Both this and the unblocking must precede raise: an ignored signal is discarded and a
    // blocked one stays pending.
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGPIPE);
    // 128 plus the signal number is how shells report such a death.
    _exit(128 + SIGPIPE);
}

int ErrorTerminalColumns()
{
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

void WriteDiagnostic(const char* bytes, size_t n)
{
    WriteAll(STDERR_FILENO, bytes, n);
}

int WriteStandardOutput(const char* bytes, size_t n)
{
    if (closedAtStart[STDOUT_FILENO]) return EBADF;
    return WriteAll(STDOUT_FILENO, bytes, n);
}

int64_t MonotonicMicroseconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}
