/*
 * Runs the program as a child process and collects its end. RunVexlan opens the input and output
 * files, then calls StartVexlan and WaitVexlan; a test may call those two itself and use HasEnded,
 * WaitUntilInSystemCall or ReadToEnd in between. A process id from StartVexlan belongs to
 * WaitVexlan, which reaps the child, so it must be handed over once. Time limits use the monotonic
 * clock, which setting the system time does not move.
 */
#include "program_runner.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_files.h"

extern char** environ;

namespace {

double Now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::vector<std::string> ChildEnvironment(const ProgramRun& run)
{
    std::vector<std::string> env;
    std::string asan;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        // Inherited fault settings and preloads are dropped, so that run alone decides which of
        // them the child gets.
        if (entry.rfind("VEXLAN_FAULT_", 0) == 0 || entry.rfind("LD_PRELOAD=", 0) == 0) continue;
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
            // Keeps what follows the 13 characters of "ASAN_OPTIONS=", so that one entry, with the
            // extra option joined by a colon, goes back in below.
            asan = entry.substr(13);
            continue;
        }
        env.push_back(entry);
    }
    if (run.preload) {
        env.push_back(std::string("LD_PRELOAD=") + FAULT_LIBRARY);
        // A sanitized program checks that its runtime comes first; here the
        // interposer must, and the runtime still finds the real calls behind it.
        asan += asan.empty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
    }
    if (!asan.empty()) env.push_back("ASAN_OPTIONS=" + asan);
    for (const std::string& extra : run.env) env.push_back(extra);
    return env;
}

} // namespace

int StartVexlan(const std::string& dir, int inFd, int outFd, const ProgramRun& run)
{
    // A build without the interposer (tests off) cannot run faults.
    if (run.preload && std::strlen(FAULT_LIBRARY) == 0) return -1;
    std::vector<std::string> env = ChildEnvironment(run);
    std::vector<char*> envp;
    // These pointers lead into the strings of env, so env must not change until the exec; the same
    // holds for argv and command.
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> command = run.prefix;
    command.push_back(VEXLAN_BINARY);
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Status 120 means the setup failed and 121 that the exec did. _exit leaves out the exit
        // handlers and stdio buffers inherited from the parent, which a plain exit would run and
        // flush a second time.
        if (dup2(inFd, 0) < 0 || chdir(dir.c_str()) != 0) _exit(120);
        if (outFd < 0) {
            close(1);
        } else if (dup2(outFd, 1) < 0) {
            _exit(120);
        }
        // A descriptor numbered 0 or 1 may by now be a standard stream of the child, so only
        // higher ones are closed.
        if (inFd > 1) close(inFd);
        if (outFd > 1) close(outFd);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(121);
    }
    return pid;
}

bool HasEnded(int pid)
{
    siginfo_t info = {};
    // waitid also returns 0 when WNOHANG finds the child still running; si_pid then stays 0, which
    // tells the two cases apart. WNOWAIT keeps the child waitable.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

ProgramResult WaitVexlan(int pid, double timeoutSeconds)
{
    ProgramResult result;
    if (pid < 0) return result;
    // Polls with a short nap: a run takes milliseconds, and a hang must end.
    struct timespec begin;
    clock_gettime(CLOCK_MONOTONIC, &begin);
    long napNs = 20000;
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        double elapsed = double(now.tv_sec - begin.tv_sec) + double(now.tv_nsec - begin.tv_nsec) / 1e9;
        if (elapsed > timeoutSeconds) {
            kill(pid, SIGKILL);
            // Blocks until the child is reaped, so that status is filled in for the lines below:
            // with SIGKILL, or with the child's own end if that came first.
            waitpid(pid, &status, 0);
            result.timedOut = true;
            break;
        }
        struct timespec nap = {0, napNs};
        nanosleep(&nap, nullptr);
        // The nap doubles from 20 microseconds (20, 40, 80 ...) up to 2 milliseconds, so a short
        // run is noticed early and a long one costs few wakeups.
        napNs = std::min(napNs * 2, 2000000L);
    }
    result.exited = WIFEXITED(status);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
    return result;
}

bool CanSeeSystemCalls()
{
    std::ifstream in("/proc/self/syscall");
    long number = -1;
    return static_cast<bool>(in >> number);
}

bool WaitUntilInSystemCall(int pid, const std::vector<long>& calls, long firstArgument, double seconds)
{
    if (!CanSeeSystemCalls()) return false;
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    const double end = Now() + seconds;
    while (Now() < end) {
        std::ifstream in(path);
        long number = -1;
        std::string first;
        // For a process that is not blocked the kernel writes the word "running" here; no number
        // can be read then, and the loop tries again. The arguments are in hexadecimal, hence base
        // 16.
        if (in >> number >> first && std::find(calls.begin(), calls.end(), number) != calls.end() &&
            (firstArgument == -1 || std::strtol(first.c_str(), nullptr, 16) == firstArgument)) {
            return true;
        }
        struct timespec nap = {0, 2000000};
        nanosleep(&nap, nullptr);
    }
    return false;
}

std::string ReadToEnd(int fd, double seconds)
{
    std::string out;
    const double end = Now() + seconds;
    while (Now() < end) {
        struct pollfd p = {fd, POLLIN, 0};
        // Waits at most 50 milliseconds at a time, so the deadline is looked at even when nothing
        // arrives.
        if (poll(&p, 1, 50) <= 0) continue;
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

ProgramResult RunVexlan(const std::string& dir, const ProgramRun& run)
{
    const std::string inputPath = dir + "/.stdin";
    const std::string capture = dir + "/.stdout";
    WriteAll(inputPath, run.input);
    const bool capturing = run.stdoutPath.empty();
    int in = open(inputPath.c_str(), O_RDONLY | O_CLOEXEC);
    int out = capturing ? open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                        : open(run.stdoutPath.c_str(), O_WRONLY | O_CLOEXEC);
    // When a file could not be opened nothing starts, and WaitVexlan turns the -1 into a result
    // with exited false and status -1.
    int pid = (in >= 0 && out >= 0) ? StartVexlan(dir, in, out, run) : -1;
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    ProgramResult result = WaitVexlan(pid, run.timeoutSeconds);
    if (capturing) result.output = ReadAll(capture);
    return result;
}

ProgramRun PlainRun(const std::string& input, const std::string& stdoutPath)
{
    ProgramRun run;
    run.input = input;
    run.stdoutPath = stdoutPath;
    return run;
}

ProgramRun FaultRun(const std::string& input, const std::string& stdoutPath,
                    const std::vector<std::string>& env)
{
    ProgramRun run = PlainRun(input, stdoutPath);
    run.env = env;
    run.preload = true;
    run.timeoutSeconds = 10;
    return run;
}

std::string Answers(char operation, const std::string& source, const std::string& destination)
{
    return std::string(1, operation) + "\n" + source + "\n" + destination + "\n";
}
