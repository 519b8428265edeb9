// The file-system calls of the command line: opening for reading only, what
// kind of file a name or a handle is, the temporary file that is renamed into
// place on success and removed otherwise, the spool for input that cannot be
// read twice, and carrying mode, owner and times from one file to another.
//
// Every name is taken relative to a directory descriptor, hereDirectory
// (AT_FDCWD) for names as the user gave them, or a directory opened during a
// walk (platform/dir_walk.h), so that a tree is never re-resolved by path.
//
// Unlike platform/files.h these return 0 or the errno value of the call that
// failed: the command line reports the system's own reason.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/files.h"

// AT_FDCWD: names relative to the working directory.
constexpr int hereDirectory = -100;

enum class FileKind { Missing, Regular, Directory, Device, Fifo, Link, Other };

struct FileFacts {
    FileKind kind = FileKind::Missing;
    uint64_t device = 0;
    uint64_t inode = 0;
    uint32_t mode = 0; // permission bits (07777)
    uint32_t owner = 0;
    uint32_t group = 0;
    int64_t size = 0;
    uint64_t links = 0; // hard links
    int64_t accessSeconds = 0;
    long accessNanoseconds = 0;
    int64_t modifySeconds = 0;
    long modifyNanoseconds = 0;
};

// Facts of the file that path names, symbolic links followed (or, with
// LinkFactsOfName, not followed: a link is kind Link). A name that names
// nothing gives kind Missing and returns 0.
int FactsOfName(int directory, const char* path, FileFacts* facts);
int LinkFactsOfName(int directory, const char* path, FileFacts* facts);
int FactsOfHandle(FileHandle file, FileFacts* facts);

// Opens path for reading only, never as the controlling terminal; a
// symbolic link as its last part fails with ELOOP unless followLink. A FIFO
// is opened without waiting for a writer, so that the caller can look at its
// kind and refuse it; ReadFifoAsStream then makes it ready to be read.
int OpenForReading(int directory, const char* path, bool followLink, FileHandle* file);

// Waits, on the FIFO that OpenForReading opened, until a writer has opened
// it, as a blocking open would (Linux reports a FIFO's hang-up only once a
// writer was seen), then makes its reads wait. The descriptor is kept: what
// a writer wrote and closed while the caller looked is still there.
int ReadFifoAsStream(FileHandle file);

// Opens an existing file for writing as it is: nothing is created, nothing
// is cut. The caller looks at what was opened (FactsOfHandle): a device or
// a FIFO is written in place.
int OpenForWritingInPlace(int directory, const char* path, FileHandle* file);

// The temporary file for destination, empty, mode 0600, in the destination's
// directory: where the file system allows it an unnamed file (O_TMPFILE),
// which no end of the process can leave behind, else a file named
// .vexlan.XXXXXX, which a break (RemoveTempOnBreak) removes until
// PublishTemp or DiscardTemp. One at a time.
int CreateTempBeside(int directory, const char* destination, FileHandle* file);

// Whether the temporary file open now has no name.
bool TempIsUnnamed();

// Reserves disk room for the first `bytes` bytes of file, a file this
// program created or emptied, without changing its size. Writes into reserved room
// skip the file system's delayed allocation: on ext4 writing 200 MiB took
// 39-47 ms so, against 57-71 ms. Returns an errno value (EOPNOTSUPP where
// the system or the file system cannot); a failure may have reserved a part,
// which FreeRoomPastEnd gives back.
int ReserveRoom(FileHandle file, int64_t bytes);

// Gives back the room reserved for the first reserved bytes of file that
// lies past its end; does nothing but to a regular file.
int FreeRoomPastEnd(FileHandle file, int64_t reserved);

// Bytes that an unprivileged process may still write on file's file
// system, or -1 when the system does not tell.
int64_t FreeBytesBeside(FileHandle file);

// Gives file the mode, the owner and group (where the system permits; set-id
// bits are dropped when it does not) and the access and modification times
// of from.
int CopyFacts(FileHandle file, const FileFacts& from);

// Gives file the mode a newly created file gets (0666 less the umask).
int SetCreationMode(FileHandle file);

// Puts the temporary file in place under destination, replacing what is
// there in one step, and closes it; on failure the temporary file is
// removed. An unnamed one is linked to destination when that name is free,
// else to a fresh hidden name that is then renamed over destination.
int PublishTemp(FileHandle* file, int directory, const char* destination);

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

// Removes path only when it still names the file that was read (device and
// inode as in facts; a link followed when followLink), checked just before
// the removal; *same false, and nothing removed, when it names another.
int RemoveIfSame(int directory, const char* path, const FileFacts& facts, bool followLink, bool* same);

// Closes a handle opened here (or any descriptor) and sets it to -1.
int CloseHandle(FileHandle* file);

// One read of up to n bytes (*got 0 at the end of the input), and a write of
// all n bytes.
int ReadSome(FileHandle file, uint8_t* buffer, size_t n, size_t* got);
int WriteAllBytes(FileHandle file, const uint8_t* buffer, size_t n);
