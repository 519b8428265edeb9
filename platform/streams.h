// The standard streams as the command line uses them: whether they are
// terminals, how wide standard error's terminal is, whole writes to standard
// output and standard error, and a clock for the progress line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/files.h"

constexpr FileHandle standardInput{0};
constexpr FileHandle standardOutput{1};
constexpr FileHandle standardError{2};

// Notes which standard descriptors are closed. Call before ConsoleInit, which
// holds closed ones with /dev/null: data for a closed standard output must
// fail, not vanish.
void NoteClosedStandardStreams();
bool StandardStreamWasClosed(FileHandle stream);

bool IsTerminal(FileHandle stream);

// Whether both streams are terminals and the same one (their devices).
bool SameTerminal(FileHandle a, FileHandle b);

// SIGPIPE as the program found it: NotePipeSignal reads it before
// ConsoleInit ignores it. EndByPipeSignal ends the process the way a filter
// whose reader went away ends: by SIGPIPE when it was not ignored.
void NotePipeSignal();
bool PipeSignalWasIgnored();
[[noreturn]] void EndByPipeSignal();

// Columns of standard error's terminal; 0 when unknown.
int ErrorTerminalColumns();

// Writes all of bytes to standard error; failures are ignored (there is no
// one left to tell).
void WriteDiagnostic(const char* bytes, size_t n);

// Writes all of bytes to standard output; 0 or the errno value.
int WriteStandardOutput(const char* bytes, size_t n);

// Microseconds of a clock that never goes back.
int64_t MonotonicMicroseconds();
