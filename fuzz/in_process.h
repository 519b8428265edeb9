// Running the packer and the unpacker inside a harness process.
//
// The core ends the process on a fatal error; here a fatal handler long-jumps
// back to the run instead, and the console goes to a string. Every run starts
// from a clean state: no pending error, no open file, no code tree. Files live
// in a private work directory under TMPDIR, else /tmp: on a disk, not in
// memory, since what a faulty run restores could fill it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fatal.h"
#include "test_files.h" // the files of a run are read and written with these

struct InProcessRun {
    bool refused = false; // not run: the archive claims more than the restore cap
    bool fatal = false;   // the run ended with a fatal report
    int code = 0;         // its error code
    Site site = 0;        // its location
    std::string console;  // everything the run wrote on the console
};

// The work directory, created on first use and removed with its files when
// the process ends.
const std::string& WorkDirectory();
std::string WorkPath(const char* name);

// Clears what an earlier run left: pending error, open files, code trees.
void ResetCore();

// Runs Unpack or Pack on two names; the code tree of the run stays built
// (root) until the next run or ResetCore. An unpack run first reads the head of
// the source and refuses to run (refused, nothing else set) when it claims a
// restored file longer than the restore cap: a coded head's sourceSize, or a
// stored archive's data.
InProcessRun RunUnpack(const std::string& source, const std::string& destination);
InProcessRun RunPack(const std::string& source, const std::string& destination);
// The same by the reference passes (archive/reference.h).
InProcessRun RunUnpackPlain(const std::string& source, const std::string& destination);
InProcessRun RunPackPlain(const std::string& source, const std::string& destination);

// Runs body(context) under the same fatal handler and console capture as
// the runs above, for tests that drive a step of the dialogue's own.
InProcessRun RunGuarded(void (*body)(void* context), void* context);

// The restore cap, defaultRestoreCap bytes unless set: a lone-leaf archive
// writes every byte its head claims, and one fuzz case must not fill the
// disk or, on tmpfs, the memory.
constexpr int64_t defaultRestoreCap = int64_t{4} << 20;
void SetRestoreCap(int64_t bytes);

// A harness check: on failure writes what failed to standard error and
// aborts, which libFuzzer records as a crash and CTest as a failed test.
void Require(bool condition, const char* what);

// True when text contains piece.
bool Contains(const std::string& text, const char* piece);
