// Running the built program from outside, with the fault interposer loaded
// or not: every run ends within its time limit, killed if need be.
#pragma once

#include <string>
#include <vector>

struct ProgramRun {
    std::string input;               // standard input, given as a file
    std::string stdoutPath;          // empty: a capture file in the work dir
    std::vector<std::string> env;    // extra NAME=VALUE entries
    std::vector<std::string> prefix; // a command the program runs under (setpriv ...), found on PATH
    bool preload = false;            // load the fault interposer
    double timeoutSeconds = 20;      // a hang, not a speed limit
};

struct ProgramResult {
    bool timedOut = false;
    bool exited = false; // ended by exit, not by a signal
    int status = -1;     // exit status, or the signal number
    std::string output;  // the capture file, when one was used
};

// Runs the program in dir and waits for it, killing it after
// run.timeoutSeconds. Standard input is a file holding run.input; standard
// output is a capture file (dir/.stdout) or the existing file or device
// run.stdoutPath.
ProgramResult RunVexlan(const std::string& dir, const ProgramRun& run);

// The same in two steps, for a test that holds the program's standard input
// and output itself: starts the program in dir with inFd and outFd as its
// standard input and output (outFd < 0: standard output closed; run.input
// and run.stdoutPath are not used) and returns its process id, or -1; then
// waits for it to end, killing it after timeoutSeconds. The result has no
// output. HasEnded tells, without waiting, whether it has ended, and leaves
// it for WaitVexlan to collect.
int StartVexlan(const std::string& dir, int inFd, int outFd, const ProgramRun& run);
bool HasEnded(int pid);
ProgramResult WaitVexlan(int pid, double timeoutSeconds);

// True once process pid sits in one of the system calls numbered calls, with
// firstArgument as its first argument unless that is -1; false after
// seconds. False at once where /proc/PID/syscall cannot be read
// (CanSeeSystemCalls).
bool WaitUntilInSystemCall(int pid, const std::vector<long>& calls, long firstArgument, double seconds);
bool CanSeeSystemCalls();

// Reads fd until its end, for at most seconds.
std::string ReadToEnd(int fd, double seconds);

// The program as it is; stdoutPath empty: output gathered into the capture file.
ProgramRun PlainRun(const std::string& input, const std::string& stdoutPath = "");
// The program with the interposer loaded and env telling it what to do.
ProgramRun FaultRun(const std::string& input, const std::string& stdoutPath,
                    const std::vector<std::string>& env);

// The dialogue answers for one operation.
std::string Answers(char operation, const std::string& source, const std::string& destination);
