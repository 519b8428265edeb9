// The fault interposer's side of the tests that run the built program from
// outside: what to inject, the call log, the reports expected, and the call
// sites. Running the program, files, sources and the dialogue's text come
// from the test-support library.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dialogue_text.h"
#include "program_runner.h"
#include "same_bytes.h"
#include "sources.h"
#include "test_files.h"

// ---- injecting faults ----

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
