// The command line: vexlan [OPTION]... [FILE]... packs or restores files the
// way scripts expect (options as the common compressors name them, messages
// on standard error, exit status 0 or 1). Without arguments the program is
// the dialogue instead (app/dialogue.h).
#pragma once

#include <string>
#include <vector>

enum class Operation { Pack, Unpack, Test, List };

struct Settings {
    Operation operation = Operation::Pack;
    bool toStandardOutput = false; // -c
    bool outputGiven = false;      // -o
    std::string outputName;
    bool removeInput = false; // --rm (-k, the default, keeps it)
    bool force = false;
    bool quiet = false;
    bool verbose = false;
    bool recursive = false;      // -r
    bool salvage = false;        // --salvage
    std::string suffix = ".vxp"; // -S
    int threads = -1;            // -T; -1 when not given
    std::vector<std::string> files;
};

enum class ParseResult { Run, Help, Version, UsageError };

// Reads the options and operands of argv into *settings. A usage error has
// been reported on standard error when UsageError comes back.
ParseResult ParseCommandLine(int argc, char** argv, Settings* settings);

// The whole run with arguments: returns the exit status, 0 when every FILE
// succeeded and 1 when any failed or the usage was wrong.
int RunCommandLine(int argc, char** argv);

// The help text (--help).
extern const char* const helpText;
