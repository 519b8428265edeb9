// Raw file operations over POSIX. Every operation returns 0 on success or a
// runtime error code (platform/error_codes.h) on failure; callers decide
// whether a failure is tested (Must) or only noted (NoteError).
//
// While pendingError is set, every operation does nothing and returns it, so
// an untested failure surfaces at the next tested call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file_name.h"

struct FileHandle {
    int fd = -1;
};

// Opens an existing file for reading and writing raw bytes.
int OpenExisting(const FileName& name, FileHandle* file);

// Opens name for reading and writing, creating it when it does not exist,
// without emptying it yet: the caller may still refuse it (EmptyFile below).
int OpenForCreate(const FileName& name, FileHandle* file);

// Cuts an open regular file to length 0 and sets its position to 0; other
// files (devices, pipes) are left as they are.
int EmptyFile(FileHandle file);

// Sets *same when both handles refer to the same file (device and inode).
int SameFile(FileHandle a, FileHandle b, bool* same);

// Reads up to n bytes; *got receives how many arrived. Fewer than n only at
// the end of the file: interrupted or partial reads are continued.
int ReadBlock(FileHandle file, uint8_t* buffer, size_t n, size_t* got);

// Reads exactly n bytes; fewer is ErrorShortRead.
int ReadExact(FileHandle file, uint8_t* buffer, size_t n);

// Writes n bytes with one call; a write that stores fewer is ErrorShortWrite.
// A write of 0 bytes does nothing.
int WriteBytes(FileHandle file, const uint8_t* buffer, size_t n);

int FileSize(FileHandle file, int64_t* size);
int FilePosition(FileHandle file, int64_t* position);
int SetPosition(FileHandle file, int64_t position);

// Sets *regular when file is a regular file (not a device, pipe or socket).
int IsRegularFile(FileHandle file, bool* regular);

// Fixes a regular file's length at its current position, cutting or
// lengthening it; does nothing to other files.
int FixLength(FileHandle file);

int CloseFile(FileHandle* file);

// For in-process harnesses whose fatal handler abandons a run: closes every
// file that the run left open.
void CloseOpenFiles();
