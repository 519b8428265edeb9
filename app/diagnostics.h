// What the command line writes on standard error: one line per message,
// "vexlan: NAME: reason", the -v lines, and on a terminal the progress line,
// which is redrawn in place and erased before any other line.
#pragma once

#include <cstdint>
#include <string>

// "vexlan: NAME: reason".
void Complain(const std::string& name, const std::string& reason);

// A usage error: "vexlan: text" and where help is found.
void ComplainUsage(const std::string& text);

// A line as it is (the -v lines), with its line end added.
void Inform(const std::string& line);

// Writes question without a line end (the terminal question).
void Ask(const std::string& question);

// The progress line, for one file at a time. Shown only when enabled (standard
// error a terminal and no -q); phase is what is going on before the first
// position ("counting").
void EnableProgress(bool enabled);

// Holds the progress line back while held (a job writing to standard output
// on the terminal that standard error is on, where it would be drawn into
// the text), whether or not it is enabled.
void HoldProgress(bool held);
void StartProgress(const std::string& name, const char* phase);
void ShowProgress(int64_t position, int64_t size);
void EndProgress();

// The progress line's text: "NAME: 42% 12.3 MB 85.1 MB/s" (no percentage when
// size is 0, no speed before a tenth of a second has passed), the name
// shortened from the left to fit columns - 1 when columns is not 0.
std::string ProgressText(const std::string& name, int64_t position, int64_t size, int64_t elapsedMicroseconds,
                         int columns);
