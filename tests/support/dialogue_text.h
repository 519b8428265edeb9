// The console text of the program's dialogue, as tests expect it byte for
// byte: lines end with CR LF, questions have no line end.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

// Inline, so that constants of a test built from them at startup see them
// initialized.
inline const std::string banner = "\r\n=== Vexlan compressor ===\r\n\r\n";
inline const std::string question = "Zip or Unzip (Z/U) ? ";
// Both name questions, then the line end the program writes after the answers.
inline const std::string names = "Source file ? Destination file ? \r\n";
inline const char* const farewell = "\r\n=== Thanks for trying ===\r\n";

// The lines, CR LF after each.
std::string Lines(std::initializer_list<std::string> lines);

// The gauge as redirected output holds it: the start, then one redraw per
// block with the given filled cells; no line end.
std::string Gauge(std::initializer_list<int> filledAfterEachBlock);

// The gauge redraws in output: its twelve backspaces and "[" each.
size_t Redraws(const std::string& output);
