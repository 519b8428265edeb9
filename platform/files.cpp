#include "platform/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/error_codes.h"
#include "platform/fatal.h"

// Descriptors this module opened and has not closed; at most a few are open
// at once (the source and the destination).
static int openFiles[8];
static int openCount = 0;

static void Remember(int fd)
{
    if (openCount < 8) openFiles[openCount++] = fd;
}

static void Forget(int fd)
{
    for (int i = 0; i < openCount; ++i) {
        if (openFiles[i] == fd) {
            openFiles[i] = openFiles[--openCount];
            return;
        }
    }
}

void CloseOpenFiles()
{
    while (openCount > 0) close(openFiles[--openCount]);
}

// A name with a NUL byte inside cannot be passed to the system whole; opening
// its prefix would touch a file the user did not name.
static bool NameFitsSystem(const FileName& name)
{
    return std::memchr(name.text, '\0', name.length) == nullptr;
}

// Opens name with flags; 0 or the errno of the failed open.
static int OpenDescriptor(const FileName& name, int flags, FileHandle* file)
{
    if (!NameFitsSystem(name)) return ENOENT;
    int fd;
    do {
        fd = open(name.text, flags | O_CLOEXEC | O_NOCTTY, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    file->fd = fd;
    Remember(fd);
    return 0;
}

static int OpenWith(const FileName& name, int flags, FileHandle* file)
{
    if (pendingError != 0) return pendingError;
    int error = OpenDescriptor(name, flags, file);
    return error == 0 ? 0 : RuntimeCodeOf(error, IoKind::Reads);
}

int OpenExisting(const FileName& name, FileHandle* file)
{
    return OpenWith(name, O_RDWR, file);
}

int OpenSource(const FileName& name, FileHandle* file)
{
    // Without O_NONBLOCK the open of a FIFO could wait for a writer; the type
    // is known only once the file is open.
    FileHandle opened;
    if (int code = OpenWith(name, O_RDWR | O_NONBLOCK, &opened); code != 0) return code;
    struct stat st;
    int code = 0;
    int flags = 0;
    if (fstat(opened.fd, &st) != 0) {
        code = RuntimeCodeOf(errno, IoKind::Reads);
    } else if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        // A pipe, a terminal or a device such as /dev/zero may never end.
        code = RuntimeCodeOf(EACCES, IoKind::Reads);
    } else if ((flags = fcntl(opened.fd, F_GETFL)) == -1 ||
               fcntl(opened.fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        code = RuntimeCodeOf(errno, IoKind::Reads);
    }
    if (code != 0) {
        CloseFile(&opened);
        return code;
    }
    *file = opened;
    return 0;
}

int OpenForCreate(const FileName& name, FileHandle* file)
{
    return OpenWith(name, O_RDWR | O_CREAT, file);
}

int CreateOrOpen(const FileName& name, FileHandle* file, bool* created)
{
    *created = false;
    if (pendingError != 0) return pendingError;
    int error = OpenDescriptor(name, O_RDWR | O_CREAT | O_EXCL, file);
    if (error == 0) {
        *created = true;
        return 0;
    }
    // O_EXCL fails on any symbolic link, so a link is opened as an existing
    // file; one to a missing file then fails to open rather than create its
    // target, which this run could not tell from an existing file.
    if (error == EEXIST) error = OpenDescriptor(name, O_RDWR, file);
    return error == 0 ? 0 : RuntimeCodeOf(error, IoKind::Reads);
}

int RemoveCreated(const FileName& name, FileHandle* file)
{
    if (pendingError != 0) return pendingError;
    // Only the very file that was created goes: the name may meanwhile stand
    // for another file, or a link to one. The open handle keeps the inode
    // number from being reused while the two are compared.
    struct stat opened;
    struct stat named;
    int code = 0;
    if (fstat(file->fd, &opened) != 0 || lstat(name.text, &named) != 0) {
        code = RuntimeCodeOf(errno, IoKind::Reads);
    } else if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        code = RuntimeCodeOf(EEXIST, IoKind::Changes);
    } else if (unlink(name.text) != 0) {
        code = RuntimeCodeOf(errno, IoKind::Changes);
    }
    int closed = CloseFile(file);
    return code != 0 ? code : closed;
}

// Only regular files have a length to change; a device or a pipe named as a
// destination is written as it is, as opening with O_TRUNC would. A failed
// query is an error, never a "no": that would skip the cut.
static int IsRegular(int fd, bool* regular)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return RuntimeCodeOf(errno, IoKind::Reads);
    *regular = S_ISREG(st.st_mode);
    return 0;
}

int EmptyFile(FileHandle file)
{
    if (pendingError != 0) return pendingError;
    bool regular = false;
    if (int code = IsRegular(file.fd, &regular); code != 0) return code;
    if (!regular) return 0;
    if (ftruncate(file.fd, 0) != 0) return RuntimeCodeOf(errno, IoKind::Changes);
    return 0;
}

int IdentifyFile(FileHandle file, FileIdentity* identity)
{
    if (pendingError != 0) return pendingError;
    struct stat st;
    if (fstat(file.fd, &st) != 0) return RuntimeCodeOf(errno, IoKind::Reads);
    identity->device = static_cast<uint64_t>(st.st_dev);
    identity->inode = static_cast<uint64_t>(st.st_ino);
    return 0;
}

bool SameIdentity(FileIdentity a, FileIdentity b)
{
    return a.device == b.device && a.inode == b.inode;
}

int IsConsoleFile(FileIdentity identity, bool* console)
{
    if (pendingError != 0) return pendingError;
    *console = false;
    const int standard[] = {STDIN_FILENO, STDOUT_FILENO};
    for (int fd : standard) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            // A closed standard descriptor is no file (the program holds
            // closed ones with /dev/null; a harness may not).
            if (errno == EBADF) continue;
            return RuntimeCodeOf(errno, IoKind::Reads);
        }
        if (static_cast<uint64_t>(st.st_dev) == identity.device &&
            static_cast<uint64_t>(st.st_ino) == identity.inode)
            *console = true;
    }
    return 0;
}

int ReadBlock(FileHandle file, uint8_t* buffer, size_t n, size_t* got)
{
    *got = 0;
    if (pendingError != 0) return pendingError;
    while (*got < n) {
        ssize_t r = read(file.fd, buffer + *got, n - *got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return RuntimeCodeOf(errno, IoKind::Reads);
        }
        if (r == 0) break;
        *got += static_cast<size_t>(r);
    }
    return 0;
}

int ReadExact(FileHandle file, uint8_t* buffer, size_t n)
{
    size_t got = 0;
    int code = ReadBlock(file, buffer, n, &got);
    if (code != 0) return code;
    return got == n ? 0 : ErrorShortRead;
}

int WriteBytes(FileHandle file, const uint8_t* buffer, size_t n)
{
    if (pendingError != 0) return pendingError;
    if (n == 0) return 0;
    ssize_t w;
    do {
        w = write(file.fd, buffer, n);
    } while (w < 0 && errno == EINTR);
    if (w < 0) return RuntimeCodeOf(errno, IoKind::Changes);
    return static_cast<size_t>(w) == n ? 0 : ErrorShortWrite;
}

int WriteRuns(FileHandle file, const ByteRun* runs, int count)
{
    if (pendingError != 0) return pendingError;
    // More runs than one call takes go in several calls.
    for (int from = 0; from < count;) {
        iovec vector[maxWriteRuns];
        int used = 0;
        size_t n = 0;
        for (; from < count && used < maxWriteRuns; ++from) {
            if (runs[from].n == 0) continue;
            vector[used++] = iovec{const_cast<uint8_t*>(runs[from].bytes), runs[from].n};
            n += runs[from].n;
        }
        if (n == 0) continue;
        ssize_t w;
        do {
            w = writev(file.fd, vector, used);
        } while (w < 0 && errno == EINTR);
        if (w < 0) return RuntimeCodeOf(errno, IoKind::Changes);
        if (static_cast<size_t>(w) != n) return ErrorShortWrite;
    }
    return 0;
}

int FileSize(FileHandle file, int64_t* size)
{
    if (pendingError != 0) return pendingError;
    struct stat st;
    if (fstat(file.fd, &st) != 0) return RuntimeCodeOf(errno, IoKind::Reads);
    *size = st.st_size;
    return 0;
}

int FilePosition(FileHandle file, int64_t* position)
{
    if (pendingError != 0) return pendingError;
    off_t at = lseek(file.fd, 0, SEEK_CUR);
    if (at < 0) return RuntimeCodeOf(errno, IoKind::Reads);
    *position = at;
    return 0;
}

int SetPosition(FileHandle file, int64_t position)
{
    if (pendingError != 0) return pendingError;
    if (lseek(file.fd, position, SEEK_SET) < 0) return RuntimeCodeOf(errno, IoKind::Reads);
    return 0;
}

int IsRegularFile(FileHandle file, bool* regular)
{
    if (pendingError != 0) return pendingError;
    return IsRegular(file.fd, regular);
}

int FixLength(FileHandle file)
{
    if (pendingError != 0) return pendingError;
    bool regular = false;
    if (int code = IsRegular(file.fd, &regular); code != 0) return code;
    if (!regular) return 0;
    off_t at = lseek(file.fd, 0, SEEK_CUR);
    if (at < 0) return RuntimeCodeOf(errno, IoKind::Reads);
    if (ftruncate(file.fd, at) != 0) return RuntimeCodeOf(errno, IoKind::Changes);
    return 0;
}

int CloseFile(FileHandle* file)
{
    if (pendingError != 0) return pendingError;
    int fd = file->fd;
    file->fd = -1;
    Forget(fd);
    // Not retried on EINTR: on Linux the descriptor is already released.
    if (close(fd) != 0 && errno != EINTR) return RuntimeCodeOf(errno, IoKind::Changes);
    return 0;
}
