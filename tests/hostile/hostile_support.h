// The dialogue's text around an operation's report, and a run of the
// program on standard streams that the test holds itself.
#pragma once

#include <string>

#include "fault_support.h"

// Banner, the three questions as they show when the answers come from a
// file or a pipe, and the empty line before the operation's report.
inline std::string DialogueStart()
{
    return banner + question + names;
}

// The report's first lines: the operation and the two names.
inline std::string ReportHead(char operation, const std::string& source, const std::string& destination)
{
    return std::string(operation == 'z' ? "Packing..." : "Unpacking...") + "\r\nSource      : " + source +
           "\r\nDestination : " + destination + "\r\n";
}

// The whole output of a run whose report is head followed by rest.
inline std::string WholeOutput(char operation, const std::string& source, const std::string& destination,
                               const std::string& rest)
{
    return DialogueStart() + ReportHead(operation, source, destination) + rest + farewell;
}

// What the packer writes before it creates the destination.
inline std::string TryingLines()
{
    return "Trying normal method...\r\nTrying variation method...\r\n";
}

// Starts the program in dir on the given descriptors, then closes them here
// (the program holds its own copies) and waits, at most timeoutSeconds.
inline ProgramResult RunOn(const std::string& dir, int inFd, int outFd, double timeoutSeconds)
{
    ProgramRun run = PlainRun("");
    int pid = StartVexlan(dir, inFd, outFd, run);
    close(inFd);
    close(outFd);
    return WaitVexlan(pid, timeoutSeconds);
}
