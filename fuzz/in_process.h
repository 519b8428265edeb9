// Running the packer and the unpacker inside a harness process.
//
// The core ends the process on a fatal error; here a fatal handler long-jumps
// back to the run instead, and the console goes to a string. Every run starts
// from a clean state: no pending error, no open file, no code tree. Files live
// in a private work directory under TMPDIR, or else on /dev/shm when it is
// there (tmpfs keeps the many small files of a fuzz run off the disk).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fatal.h"

struct InProcessRun {
    bool fatal = false;  // the run ended with a fatal report
    int code = 0;        // its error code
    Site site = 0;       // its location
    std::string console; // everything the run wrote on the console
};

// The work directory, created on first use and removed with its files when
// the process ends.
const std::string& WorkDirectory();
std::string WorkPath(const char* name);

// Clears what an earlier run left: pending error, open files, code trees.
void ResetCore();

// Runs Unpack or Pack on two names; the code tree of the run stays built
// (root) until the next run or ResetCore.
InProcessRun RunUnpack(const std::string& source, const std::string& destination);
InProcessRun RunPack(const std::string& source, const std::string& destination);
// The same by the reference passes (archive/reference.h).
InProcessRun RunUnpackPlain(const std::string& source, const std::string& destination);
InProcessRun RunPackPlain(const std::string& source, const std::string& destination);

bool WriteWholeFile(const std::string& path, const uint8_t* bytes, size_t n);
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes);
// Reads the first limit bytes of the file, or all of a shorter one.
bool ReadWholeFileUpTo(const std::string& path, int64_t limit, std::vector<uint8_t>& bytes);
bool FileExists(const std::string& path);
// Size of the file, or -1 when it does not exist.
int64_t SizeOfFile(const std::string& path);
void RemoveFile(const std::string& path);

// A harness check: on failure writes what failed to standard error and
// aborts, which libFuzzer records as a crash and CTest as a failed test.
void Require(bool condition, const char* what);

// True when text contains piece.
bool Contains(const std::string& text, const char* piece);
