// The operations the fault tests run: a pack or an unpack of a source made
// for one method, with the results of a run without faults to compare with.
#pragma once

#include <string>
#include <vector>

#include "fault_support.h"

struct Scenario {
    const char* name;
    std::string (*make)();
    const char* methodLine;
};

// One source per method, each of several 10000-byte blocks.
extern const Scenario scenarios[3];

struct Prepared {
    std::string label; // "pack normal", say
    std::string dir;
    std::string sourceName; // the file the operation reads
    std::string destinationName;
    std::string sourceBytes;
    std::string input; // the dialogue's answers
    std::string referenceOutput;
    std::string referenceDestination;
    // The run without faults again, the console written at once (to a
    // character device) and every call logged: the console bytes in the log
    // show what the console held at every call.
    std::vector<Call> trace;
};

// Writes the source (for an unpack, packs it into the archive first), runs
// the operation without faults twice, once gathered into a file and once
// traced, and checks both runs. operation is 'z' or 'u'. False when the
// operation does not work without faults; the reason is a test failure.
bool Prepare(char operation, const Scenario& scenario, Prepared* p);
