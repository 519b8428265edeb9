// Running the built program from outside, with the fault interposer loaded
// or not, and reading what it left: console output, exit status, files and
// the interposer's call log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// ---- files ----

std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);
// A fresh empty directory below the test build directory, named after the
// test and the process so that parallel runs stay apart.
std::string FreshWorkDir(const std::string& name);
void RemoveTree(const std::string& path);

// For file contents: equal, or where they first differ and their sizes.
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected);

// ---- running the program ----

struct ProgramRun {
    std::string input;            // standard input, given as a file
    std::string stdoutPath;       // empty: a capture file in the work dir
    std::vector<std::string> env; // extra NAME=VALUE entries
    bool preload = false;         // load the fault interposer
    double timeoutSeconds = 20;   // a hang, not a speed limit
};

struct ProgramResult {
    bool timedOut = false;
    bool exited = false; // ended by exit, not by a signal
    int status = -1;     // exit status, or the signal number
    std::string output;  // the capture file, when one was used
};

ProgramResult RunVexlan(const std::string& dir, const ProgramRun& run);

// The same in two steps, for a test that holds the program's standard input
// and output itself: starts the program in dir with inFd and outFd as its
// standard input and output (run.input and run.stdoutPath are not used) and
// returns its process id, or -1; then waits for it to end, killing it after
// timeoutSeconds. The result has no output.
int StartVexlan(const std::string& dir, int inFd, int outFd, const ProgramRun& run);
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
// The program with the interposer loaded and env (FaultEnv) telling it what to do.
ProgramRun FaultRun(const std::string& input, const std::string& stdoutPath,
                    const std::vector<std::string>& env);

// Environment for one injected fault. errnoValue 0 with shortTransfer false
// injects nothing (the call log is still written).
std::vector<std::string> FaultEnv(const std::string& family, long nth, int errnoValue, bool shortTransfer,
                                  const std::string& fds, const std::string& logPath);

// ---- the interposer's call log ----

struct Call {
    std::string op;
    bool counted = false;
    long index = 0; // 1-based within its family, counted calls only
    int fd = -1;
    long long a = 0;
    long long b = 0;
    long long result = 0;
    int error = 0;
    int injected = 0;    // 0 none, 1 errno, 2 short transfer
    std::string path;    // open
    std::string written; // bytes written to descriptors 0 to 2
    std::vector<uint64_t> frames;
};

std::vector<Call> ReadCallLog(const std::string& path);

// Bytes the program wrote to standard output, in order, up to (not
// including) call number end of the log.
std::string ConsoleBytesBefore(const std::vector<Call>& calls, size_t end);

// ---- what the program must report ----

// The runtime error code for an errno from a call of the given family:
// read, lseek, fstat and open read a file; write, ftruncate and close change it.
int ExpectedCode(int errnoValue, const std::string& family);

// Parses "Runtime error NNN at SSSS:OOOO.\r\n" exactly; fills code and
// location ("SSSS:OOOO") and returns true when text is such a line.
bool ParseFatalLine(const std::string& text, int* code, std::string* location);

extern const char* const farewell; // "\r\n=== Thanks for trying ===\r\n"

// ---- call sites ----

// The program's functions as its symbol table names them, so that a fault's
// return addresses can be told apart by the tested call they belong to.
struct ProgramSymbols {
    struct Function {
        uint64_t start;
        uint64_t size;
        std::string name; // mangled
    };
    std::vector<Function> functions; // sorted by start
    std::set<std::string> program;   // defined by the program's own code
    std::set<std::string> platform;  // defined in the file layer (files.cpp)
    bool loaded = false;
};

const ProgramSymbols& LoadProgramSymbols();

// A fault's place in the program: the return addresses from the file layer's
// caller outward (the exact call path), the function that made the call, and
// whether a counting pass made it (those test nothing themselves).
struct SiteKey {
    std::vector<uint64_t> frames;
    std::string function;
    bool deferred = false;
    uint64_t pass = 0; // deferred: the return address of the counting pass's call
};

SiteKey SiteOf(const ProgramSymbols& symbols, const std::vector<uint64_t>& frames);

// Whether one of the return addresses lies in a function whose mangled name
// holds the given part ("17CreateDestination", say): the call was made
// inside that procedure.
bool CalledFrom(const ProgramSymbols& symbols, const std::vector<uint64_t>& frames, const std::string& part);

// Source positions ("file:line") of return addresses, innermost inlined
// position first, from the program's line information; empty vectors when it
// has none (a build without -g).
std::map<uint64_t, std::vector<std::string>> SourcePositions(const std::set<uint64_t>& returnAddresses);

// ---- sources ----

// Deterministic contents from a fixed start value: text-like bytes that the
// Normal model codes best, a slow random walk that the Variation model codes
// best, and uniform bytes that neither codes.
std::string TextBytes(size_t n, uint32_t start);
std::string WalkBytes(size_t n, uint32_t start);
std::string NoiseBytes(size_t n, uint32_t start);

// The dialogue answers for one operation.
std::string Answers(char operation, const std::string& source, const std::string& destination);
