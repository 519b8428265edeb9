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

// Opens the existing file an operation reads, for reading and writing raw
// bytes, like OpenExisting, and refuses (returns a nonzero code, 5 when only
// the kind of file is wrong, and leaves nothing open) anything but a regular
// file or a block device: a FIFO, a terminal, a device such as /dev/zero or a
// socket may never end. The open does not wait for a FIFO's writer.
int OpenSource(const FileName& name, FileHandle* file);

// Opens name for reading and writing, creating it when it does not exist,
// without emptying it yet: the caller may still refuse it (EmptyFile below).
int OpenForCreate(const FileName& name, FileHandle* file);

// Opens name for reading and writing: creates it when no file of that name
// exists (*created true), else opens the existing file as it is (*created
// false, nothing changed). A symbolic link to a missing file is refused, not
// followed.
int CreateOrOpen(const FileName& name, FileHandle* file, bool* created);

// Removes the file that CreateOrOpen created, when name still names that
// very file, and closes it. The handle is closed whatever the result.
int RemoveCreated(const FileName& name, FileHandle* file);

// Cuts an open regular file to length 0, leaving its position where it is
// (0 right after the open); other files (devices, pipes) are left as they are.
int EmptyFile(FileHandle file);

// The identity of an open file: it is the same file under any name or link.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
};

int IdentifyFile(FileHandle file, FileIdentity* identity);
bool SameIdentity(FileIdentity a, FileIdentity b);

// Sets *console when identity is that of standard input or standard output:
// data written there would mix with the console text or the answers.
int IsConsoleFile(FileIdentity identity, bool* console);

// Reads up to n bytes; *got receives how many arrived. Fewer than n only at
// the end of the file: interrupted or partial reads are continued.
int ReadBlock(FileHandle file, uint8_t* buffer, size_t n, size_t* got);

// Reads exactly n bytes; fewer is ErrorShortRead.
int ReadExact(FileHandle file, uint8_t* buffer, size_t n);

// Writes n bytes with one call; a write that stores fewer is ErrorShortWrite.
// A write of 0 bytes does nothing.
int WriteBytes(FileHandle file, const uint8_t* buffer, size_t n);

// Runs of bytes that one call writes one behind the other.
struct ByteRun {
    const uint8_t* bytes;
    size_t n;
};
constexpr int maxWriteRuns = 1024; // the system's limit of runs a call (IOV_MAX)

// WriteBytes for count runs one behind the other, in one call (writev) for
// up to maxWriteRuns of them: a call costs far more than its bytes on a
// file. Runs of 0 bytes are skipped; all of them empty: nothing is written.
int WriteRuns(FileHandle file, const ByteRun* runs, int count);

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
