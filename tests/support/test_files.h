// Files for tests and harnesses: whole files as bytes, and work directories.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The bytes of a file; empty when it cannot be read.
std::string ReadAll(const std::string& path);
// The same into bytes; false when the file cannot be opened or read.
bool ReadAll(const std::string& path, std::vector<uint8_t>& bytes);
// The first limit bytes of the file, or all of a shorter one.
bool ReadUpTo(const std::string& path, int64_t limit, std::vector<uint8_t>& bytes);

// Creates or empties the file and writes the bytes; false unless all were written.
bool WriteAll(const std::string& path, const std::string& bytes);
bool WriteAll(const std::string& path, const uint8_t* bytes, size_t n);

// True when there is anything at path, a dangling link included.
bool Exists(const std::string& path);
// The file's size, or -1 when there is none.
int64_t SizeOf(const std::string& path);

// A fresh empty directory below the test build directory, named after name
// and the process, so that tests run side by side stay apart. Every one is
// removed when the process ends.
std::string FreshWorkDir(const std::string& name);
// Removes a file, or a directory and everything below it.
void RemoveTree(const std::string& path);
