#include "platform/console.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fatal.h"

namespace {

constexpr size_t outCapacity = 4096;
char outBuffer[outCapacity];
// Read by the break handler: the bytes [0, outLength) are always complete.
volatile sig_atomic_t outLength = 0;
bool outDirect = false;   // standard output is a character device
bool outTerminal = false; // standard output is a terminal
bool outClosed = false;   // standard output was closed when the program started
ConsoleSink outSink = nullptr;

constexpr size_t inCapacity = 4096;
char inBuffer[inCapacity];
size_t inStart = 0;
size_t inEnd = 0;
bool inEnded = false;
bool inSkipLineFeed = false; // the last line ended with CR: a LF after it belongs to it

// The signals that end the run like a break, each with its exit status.
struct BreakSignal {
    int number;
    int status;
};
constexpr BreakSignal breakSignals[] = {{SIGINT, 255}, {SIGTERM, 128 + SIGTERM}, {SIGHUP, 128 + SIGHUP}};

void (*volatile breakHook)() = nullptr;

// Waits until standard output can take more; false when it cannot be waited
// for. Async-signal-safe: the break handler writes through it too.
bool AwaitOutput()
{
    struct pollfd ready = {STDOUT_FILENO, POLLOUT, 0};
    for (;;) {
        int n = poll(&ready, 1, -1);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
    }
}

// Writes all of bytes to standard output; false when that fails. A
// non-blocking output that is full is waited for, not a failure. Uses only
// async-signal-safe calls.
bool WriteAllOut(const char* bytes, size_t n)
{
    while (n > 0) {
        ssize_t w = write(STDOUT_FILENO, bytes, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!AwaitOutput()) return false;
            continue;
        }
        if (w <= 0) return false;
        bytes += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void OnBreak(int number)
{
    // Async-signal-safe: the hook, write(), poll() and _exit() only. The main
    // flow blocks these signals while it empties the buffer, and each
    // handler blocks the others, so nothing is written twice.
    if (void (*hook)() = breakHook; hook != nullptr) hook();
    WriteAllOut(outBuffer, static_cast<size_t>(outLength));
    int status = 255;
    for (const BreakSignal& s : breakSignals) {
        if (s.number == number) status = s.status;
    }
    _exit(status);
}

void BreakSignalSet(sigset_t* set)
{
    sigemptyset(set);
    for (const BreakSignal& s : breakSignals) sigaddset(set, s.number);
}

int Deliver(const char* bytes, size_t n)
{
    if (outSink != nullptr) {
        outSink(bytes, n);
        return 0;
    }
    if (outClosed) return ErrorShortWrite;
    return WriteAllOut(bytes, n) ? 0 : ErrorShortWrite;
}

} // namespace

void ConsoleInit()
{
    // A closed standard descriptor would be taken by the next open, and the
    // console text would then go into the user's file. Hold each closed one
    // with /dev/null; a closed standard output still counts as unwritable.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            if (open("/dev/null", O_RDWR) != fd) _exit(ErrorShortWrite);
            if (fd == STDOUT_FILENO) outClosed = true;
        }
    }
    struct stat st;
    outDirect = fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
    outTerminal = isatty(STDOUT_FILENO) != 0;
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnBreak;
    BreakSignalSet(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const BreakSignal& s : breakSignals) {
        struct sigaction inherited;
        // A signal that the caller ignores (a background job, nohup) stays ignored.
        if (sigaction(s.number, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        sigaction(s.number, &action, nullptr);
    }
}

void HoldBreaks()
{
    sigset_t block;
    BreakSignalSet(&block);
    sigprocmask(SIG_BLOCK, &block, nullptr);
}

int ReleaseBreaks()
{
    sigset_t set;
    BreakSignalSet(&set);
    int status = 0;
    const struct timespec none = {0, 0};
    for (;;) {
        sigset_t pending;
        if (sigpending(&pending) != 0) break;
        int number = 0;
        for (const BreakSignal& s : breakSignals) {
            if (sigismember(&pending, s.number) == 1) number = s.number;
        }
        if (number == 0) break;
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, number);
        if (sigtimedwait(&one, nullptr, &none) < 0 && errno != EINTR) break;
        if (status == 0) {
            for (const BreakSignal& s : breakSignals) {
                if (s.number == number) status = s.status;
            }
        }
    }
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    return status;
}

void SetBreakHook(void (*hook)())
{
    breakHook = hook;
}

int ConsoleFlushPending()
{
    if (outLength == 0) return 0;
    sigset_t block;
    sigset_t previous;
    BreakSignalSet(&block);
    sigprocmask(SIG_BLOCK, &block, &previous);
    int code = Deliver(outBuffer, static_cast<size_t>(outLength));
    outLength = 0;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return code;
}

int ConsoleWrite(const char* bytes, size_t n)
{
    if (pendingError != 0) return pendingError;
    if (outDirect && outSink == nullptr) return Deliver(bytes, n);
    if (static_cast<size_t>(outLength) + n > outCapacity) {
        int code = ConsoleFlushPending();
        if (code != 0) return code;
        if (n > outCapacity) return Deliver(bytes, n);
    }
    std::memcpy(outBuffer + outLength, bytes, n);
    outLength = static_cast<sig_atomic_t>(outLength + static_cast<sig_atomic_t>(n));
    return 0;
}

int ConsoleText(const char* text)
{
    return ConsoleWrite(text, std::strlen(text));
}

int ConsoleLineEnd()
{
    return ConsoleWrite("\r\n", 2);
}

const char* ConsoleFilledCell()
{
    return outTerminal ? "\xE2\x96\xA0" : "\xFE";
}

void ConsoleWriteDirect(const char* bytes, size_t n)
{
    Deliver(bytes, n);
}

void SetConsoleSink(ConsoleSink sink)
{
    outSink = sink;
}

void SetConsoleTerminal(bool terminal)
{
    outTerminal = terminal;
}

// Next input byte, or -1 at the end of input.
static int NextInputByte()
{
    if (inStart == inEnd) {
        if (inEnded) return -1;
        ssize_t r;
        do {
            r = read(STDIN_FILENO, inBuffer, inCapacity);
        } while (r < 0 && errno == EINTR);
        if (r <= 0) {
            inEnded = true;
            return -1;
        }
        inStart = 0;
        inEnd = static_cast<size_t>(r);
    }
    return static_cast<unsigned char>(inBuffer[inStart++]);
}

bool ConsoleReadLine(char* out, size_t max, size_t* length)
{
    *length = 0;
    int c = NextInputByte();
    if (inSkipLineFeed) {
        inSkipLineFeed = false;
        if (c == '\n') c = NextInputByte();
    }
    if (c < 0) return false;
    while (c >= 0 && c != '\n' && c != '\r') {
        if (*length < max) out[(*length)++] = static_cast<char>(c);
        c = NextInputByte();
    }
    // A LF directly after CR belongs to this line; it is skipped on the next
    // read rather than awaited now, which could block on a live terminal.
    if (c == '\r') inSkipLineFeed = true;
    return true;
}
