// The file-system calls of the command line: opening for reading only, what
// kind of file a name or a handle is, the temporary file that is renamed into
// place on success and removed otherwise, the spool for input that cannot be
// read twice, and carrying mode, owner and times from one file to another.
//
// Unlike platform/files.h these return 0 or the errno value of the call that
// failed: the command line reports the system's own reason.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/files.h"

enum class FileKind { Missing, Regular, Directory, Device, Fifo, Other };

struct FileFacts {
    FileKind kind = FileKind::Missing;
    uint64_t device = 0;
    uint64_t inode = 0;
    uint32_t mode = 0; // permission bits (07777)
    uint32_t owner = 0;
    uint32_t group = 0;
    int64_t size = 0;
    int64_t accessSeconds = 0;
    long accessNanoseconds = 0;
    int64_t modifySeconds = 0;
    long modifyNanoseconds = 0;
};

// Facts of the file that path names, symbolic links followed. A name that
// names nothing gives kind Missing and returns 0.
int FactsOfName(const char* path, FileFacts* facts);
int FactsOfHandle(FileHandle file, FileFacts* facts);

// Opens path for reading only, never as the controlling terminal. A FIFO is
// opened without waiting for a writer, so that the caller can look at its
// kind and refuse it; ReopenBlocking then opens it to be read as a stream.
int OpenForReading(const char* path, FileHandle* file);
int ReopenBlocking(const char* path, FileHandle* file);

// Opens an existing file that is not a regular one (a device, a FIFO) for
// writing in place: nothing is created, nothing is cut.
int OpenForWritingInPlace(const char* path, FileHandle* file);

// The temporary file for destination: created empty with mode 0600 in the
// destination's directory under a name of its own. Until PublishTemp or
// DiscardTemp, a break (RemoveTempOnBreak) removes it. One at a time.
int CreateTempBeside(const char* destination, FileHandle* file);

// Gives file the mode, the owner and group (where the system permits; set-id
// bits are dropped when it does not) and the access and modification times
// of from.
int CopyFacts(FileHandle file, const FileFacts& from);

// Gives file the mode a newly created file gets (0666 less the umask).
int SetCreationMode(FileHandle file);

// Closes the temporary file and renames it to destination, replacing what is
// there; on failure the temporary file is removed.
int PublishTemp(FileHandle* file, const char* destination);

// Closes and removes the temporary file (nothing when none is open).
void DiscardTemp(FileHandle* file);

// A spool for input that cannot be read twice: a file under TMPDIR (else
// /tmp) whose name is removed at once, so that it leaves nothing behind
// however the process ends.
int CreateSpool(FileHandle* file);

// Sets the spool's position back to its first byte, once it is written.
int RewindSpool(FileHandle spool);

// The break hook: removes the temporary file and a spool not yet unnamed.
// Async-signal-safe.
void RemoveTempOnBreak();

int RemoveName(const char* path);

// Closes a handle opened here (or any descriptor) and sets it to -1.
int CloseHandle(FileHandle* file);

// One read of up to n bytes (*got 0 at the end of the input), and a write of
// all n bytes.
int ReadSome(FileHandle file, uint8_t* buffer, size_t n, size_t* got);
int WriteAllBytes(FileHandle file, const uint8_t* buffer, size_t n);
