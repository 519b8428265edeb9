/* Test-only interposer, loaded with LD_PRELOAD into the built program. It
 * counts the program's calls of open, read, write, lseek, fstat, ftruncate,
 * close and rename (and their glibc variants; linkat and renameat count as
 * rename: they put an output in place), makes the Nth call of one of them fail
 * with a chosen errno or move fewer bytes than asked, and logs every call.
 *
 * Environment:
 *   VEXLAN_FAULT_OP     open|read|write (writev too)|lseek|fstat|ftruncate|close|rename: the
 *                       family whose Nth counted call is hit; unset: none
 *   VEXLAN_FAULT_NTH    N, counted from 1
 *   VEXLAN_FAULT_ERRNO  the errno the call fails with, or
 *   VEXLAN_FAULT_SHORT  1: a read or write moves half the bytes asked
 *   VEXLAN_FAULT_REPLACE PATH: instead of failing, the Nth call first moves
 *                       PATH to PATH.moved and creates a new file at PATH (a
 *                       file rotated in while the program runs), then runs
 *   VEXLAN_FAULT_RAISE  SIGNAL: instead of failing, the Nth call of the
 *                       rename or the fstat family first raises that
 *                       signal, then runs
 *   VEXLAN_FAULT_FDS    files (default): calls on descriptors above 2 and
 *                       every open; console: calls on descriptors 0 to 2;
 *                       all: every call
 *   VEXLAN_FAULT_LOG    file that receives one line per call:
 *                         op counted index fd a b result errno injected [extra]
 *                       a, b: read/write bytes asked, 0; lseek offset, whence;
 *                       ftruncate length, 0; open flags, 0; others 0 0.
 *                       injected: 0 no, 1 errno, 2 short. extra: the path of
 *                       an open, or the bytes written to descriptors 0 to 2 in
 *                       hex. After the injected call a line
 *                         frames OFFSET...
 *                       lists the return addresses inside the main program,
 *                       as offsets from its load address, innermost first.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum Family { FamOpen, FamRead, FamWrite, FamLseek, FamFstat, FamFtruncate, FamClose, FamRename, FamCount };

static const char* const familyNames[FamCount] = {"open",  "read",      "write", "lseek",
                                                  "fstat", "ftruncate", "close", "rename"};

enum FdMode { FdsFiles, FdsConsole, FdsAll };

enum Action { Pass = 0, Fail = 1, Shorten = 2 };

static int targetFamily = -1;
static long targetNth = 0;
static int faultErrno = 0;
static int faultShort = 0;
static const char* replacePath = NULL;
static int raiseSignal = 0;
static int fdMode = FdsFiles;
static int logFd = -1;
static long familyCount[FamCount];

/* Calls made while this is set (by the loader, by backtrace, by the log
 * itself) pass through unseen. */
static __thread int busy = 0;

/* Address ranges of the main program's loaded segments. */
static uintptr_t programBase = 0;
static uintptr_t programStart[16];
static uintptr_t programEnd[16];
static int programSegments = 0;

typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenatFn)(int, const char*, int, ...);
typedef int (*Open2Fn)(const char*, int);
typedef int (*Openat2Fn)(int, const char*, int);
typedef ssize_t (*ReadFn)(int, void*, size_t);
typedef ssize_t (*ReadChkFn)(int, void*, size_t, size_t);
typedef ssize_t (*WriteFn)(int, const void*, size_t);
typedef off_t (*LseekFn)(int, off_t, int);
typedef off64_t (*Lseek64Fn)(int, off64_t, int);
typedef int (*FstatFn)(int, struct stat*);
typedef int (*Fstat64Fn)(int, struct stat64*);
typedef int (*FxstatFn)(int, int, struct stat*);
typedef int (*Fxstat64Fn)(int, int, struct stat64*);
typedef int (*FtruncateFn)(int, off_t);
typedef int (*Ftruncate64Fn)(int, off64_t);
typedef int (*CloseFn)(int);

static void* Next(const char* name)
{
    return dlsym(RTLD_NEXT, name);
}

/* The next definition of name, resolved once. dlsym returns void*; copying it
 * into the function pointer keeps -Wpedantic quiet. */
#define REAL(type, name)                                                                           \
    static type real = NULL;                                                                       \
    if (real == NULL) {                                                                            \
        void* found = Next(name);                                                                  \
        memcpy(&real, &found, sizeof real);                                                        \
    }

static WriteFn RealWrite(void)
{
    REAL(WriteFn, "write");
    return real;
}

static void LogText(const char* text, size_t n)
{
    if (logFd < 0) return;
    WriteFn w = RealWrite();
    while (n > 0) {
        ssize_t done = w(logFd, text, n);
        if (done <= 0) return;
        text += done;
        n -= (size_t)done;
    }
}

static int CollectProgram(struct dl_phdr_info* info, size_t size, void* data)
{
    (void)size;
    (void)data;
    /* The first object reported is the main program. */
    programBase = info->dlpi_addr;
    for (int i = 0; i < info->dlpi_phnum && programSegments < 16; ++i) {
        if (info->dlpi_phdr[i].p_type != PT_LOAD) continue;
        programStart[programSegments] = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
        programEnd[programSegments] = programStart[programSegments] + info->dlpi_phdr[i].p_memsz;
        ++programSegments;
    }
    return 1;
}

static int InProgram(uintptr_t address)
{
    for (int i = 0; i < programSegments; ++i) {
        if (address >= programStart[i] && address < programEnd[i]) return 1;
    }
    return 0;
}

static void LogFrames(void)
{
    void* frames[64];
    int n = backtrace(frames, 64);
    char line[64 * 20 + 16];
    size_t used = (size_t)snprintf(line, sizeof line, "frames");
    for (int i = 0; i < n; ++i) {
        uintptr_t address = (uintptr_t)frames[i];
        if (!InProgram(address)) continue;
        if (used + 20 >= sizeof line) break;
        used += (size_t)snprintf(line + used, sizeof line - used, " %lx", (unsigned long)(address - programBase));
    }
    line[used++] = '\n';
    LogText(line, used);
}

__attribute__((constructor)) static void FaultStart(void)
{
    busy = 1;
    const char* op = getenv("VEXLAN_FAULT_OP");
    if (op != NULL) {
        for (int f = 0; f < FamCount; ++f) {
            if (strcmp(op, familyNames[f]) == 0) targetFamily = f;
        }
    }
    const char* nth = getenv("VEXLAN_FAULT_NTH");
    if (nth != NULL) targetNth = strtol(nth, NULL, 10);
    const char* err = getenv("VEXLAN_FAULT_ERRNO");
    if (err != NULL) faultErrno = (int)strtol(err, NULL, 10);
    const char* shortOne = getenv("VEXLAN_FAULT_SHORT");
    faultShort = shortOne != NULL && strcmp(shortOne, "1") == 0;
    replacePath = getenv("VEXLAN_FAULT_REPLACE");
    const char* raised = getenv("VEXLAN_FAULT_RAISE");
    if (raised != NULL) raiseSignal = (int)strtol(raised, NULL, 10);
    const char* fds = getenv("VEXLAN_FAULT_FDS");
    if (fds != NULL && strcmp(fds, "console") == 0) fdMode = FdsConsole;
    if (fds != NULL && strcmp(fds, "all") == 0) fdMode = FdsAll;

    const char* log = getenv("VEXLAN_FAULT_LOG");
    if (log != NULL && log[0] != '\0') {
        OpenFn realOpen;
        void* found = Next("open");
        memcpy(&realOpen, &found, sizeof realOpen);
        int fd = realOpen(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            /* Far above the program's own descriptors, so it does not shift
             * the numbers the program gets. */
            logFd = fcntl(fd, F_DUPFD_CLOEXEC, 900);
            CloseFn realClose;
            found = Next("close");
            memcpy(&realClose, &found, sizeof realClose);
            realClose(fd);
        }
    }
    dl_iterate_phdr(CollectProgram, NULL);
    /* The first backtrace loads the unwinder; do it now, not inside a call. */
    void* warm[4];
    backtrace(warm, 4);
    busy = 0;
}

static int Counted(int family, int fd)
{
    if (fd == logFd && fd >= 0) return 0;
    if (family == FamOpen || family == FamRename) return fdMode != FdsConsole;
    switch (fdMode) {
    case FdsFiles: return fd > 2;
    case FdsConsole: return fd >= 0 && fd <= 2;
    default: return 1;
    }
}

/* Counts the call and decides what happens to it. */
static int Decide(int family, int fd, size_t bytes, long* index, int* counted)
{
    *index = 0;
    *counted = !busy && Counted(family, fd);
    if (!*counted) return Pass;
    *index = ++familyCount[family];
    if (family != targetFamily || *index != targetNth) return Pass;
    if (faultShort) {
        if ((family == FamRead || family == FamWrite) && bytes > 0) return Shorten;
        return Pass;
    }
    return faultErrno != 0 ? Fail : Pass;
}

static void AppendHex(char* out, size_t* used, size_t capacity, const void* bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    const unsigned char* b = bytes;
    for (size_t i = 0; i < n && *used + 3 < capacity; ++i) {
        out[(*used)++] = digits[b[i] >> 4];
        out[(*used)++] = digits[b[i] & 15];
    }
}

static void Record(int family, int counted, long index, int fd, long long a, long long b, long long result,
                   int error, int action, const char* path, const void* written, size_t writtenCount)
{
    if (busy || logFd < 0 || fd == logFd) return;
    int saved = errno;
    busy = 1;
    size_t capacity = 256 + 4096 + 2 * writtenCount;
    char* line = malloc(capacity);
    if (line != NULL) {
        size_t used = (size_t)snprintf(line, capacity, "%s %d %ld %d %lld %lld %lld %d %d", familyNames[family],
                                       counted, index, fd, a, b, result, error, action);
        if (path != NULL) {
            used += (size_t)snprintf(line + used, capacity - used, " %s", path);
        } else if (written != NULL && writtenCount > 0) {
            line[used++] = ' ';
            AppendHex(line, &used, capacity, written, writtenCount);
        }
        line[used++] = '\n';
        LogText(line, used);
        if (action != Pass) LogFrames();
        free(line);
    }
    busy = 0;
    errno = saved;
}

/* ---- open ---- */

static int OpenCommon(int dirfd, const char* path, int flags, mode_t mode, int at)
{
    long index;
    int counted;
    int action = Decide(FamOpen, -1, 0, &index, &counted);
    int result;
    int error = 0;
    if (action == Fail) {
        result = -1;
        error = faultErrno;
    } else if (at) {
        REAL(OpenatFn, "openat");
        result = real(dirfd, path, flags, mode);
        error = result < 0 ? errno : 0;
    } else {
        REAL(OpenFn, "open");
        result = real(path, flags, mode);
        error = result < 0 ? errno : 0;
    }
    Record(FamOpen, counted, index, result, flags, 0, result, error, action, path, NULL, 0);
    errno = error;
    return result;
}

static mode_t ModeArgument(int flags, va_list args)
{
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return (mode_t)va_arg(args, int);
    return 0;
}

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = ModeArgument(flags, args);
    va_end(args);
    return OpenCommon(AT_FDCWD, path, flags, mode, 0);
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = ModeArgument(flags, args);
    va_end(args);
    return OpenCommon(AT_FDCWD, path, flags | O_LARGEFILE, mode, 0);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = ModeArgument(flags, args);
    va_end(args);
    return OpenCommon(dirfd, path, flags, mode, 1);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = ModeArgument(flags, args);
    va_end(args);
    return OpenCommon(dirfd, path, flags | O_LARGEFILE, mode, 1);
}

int __open_2(const char* path, int flags);
int __open_2(const char* path, int flags)
{
    return OpenCommon(AT_FDCWD, path, flags, 0, 0);
}

int __open64_2(const char* path, int flags);
int __open64_2(const char* path, int flags)
{
    return OpenCommon(AT_FDCWD, path, flags | O_LARGEFILE, 0, 0);
}

/* ---- read and write ---- */

typedef ssize_t (*PreadFn)(int, void*, size_t, off_t);

/* One read, at the file's position (preadReal null) or at offset. */
static ssize_t ReadCommon(int fd, void* buffer, size_t n, PreadFn preadReal, off_t offset)
{
    REAL(ReadFn, "read");
    long index;
    int counted;
    int action = Decide(FamRead, fd, n, &index, &counted);
    ssize_t result;
    int error = 0;
    if (action == Fail) {
        result = -1;
        error = faultErrno;
    } else {
        const size_t asked = action == Shorten ? n / 2 : n;
        result = preadReal != NULL ? preadReal(fd, buffer, asked, offset) : real(fd, buffer, asked);
        error = result < 0 ? errno : 0;
    }
    Record(FamRead, counted, index, fd, (long long)n, preadReal != NULL ? (long long)offset : 0, result, error,
           action, NULL, NULL, 0);
    errno = error;
    return result;
}

ssize_t read(int fd, void* buffer, size_t n)
{
    return ReadCommon(fd, buffer, n, NULL, 0);
}

ssize_t __read_chk(int fd, void* buffer, size_t n, size_t capacity);
ssize_t __read_chk(int fd, void* buffer, size_t n, size_t capacity)
{
    (void)capacity;
    return ReadCommon(fd, buffer, n, NULL, 0);
}

/* Reads at a position belong to the read family: the packer's chunks are
   read with them. */
ssize_t pread(int fd, void* buffer, size_t n, off_t offset)
{
    REAL(PreadFn, "pread");
    return ReadCommon(fd, buffer, n, real, offset);
}

ssize_t pread64(int fd, void* buffer, size_t n, off_t offset)
{
    REAL(PreadFn, "pread64");
    return ReadCommon(fd, buffer, n, real, offset);
}

ssize_t write(int fd, const void* buffer, size_t n)
{
    WriteFn real = RealWrite();
    long index;
    int counted;
    int action = Decide(FamWrite, fd, n, &index, &counted);
    ssize_t result;
    int error = 0;
    if (action == Fail) {
        result = -1;
        error = faultErrno;
    } else {
        result = real(fd, buffer, action == Shorten ? n / 2 : n);
        error = result < 0 ? errno : 0;
    }
    /* Console bytes go into the log as written, so a test can rebuild the
     * output up to any call. */
    const void* shown = (fd >= 0 && fd <= 2 && result > 0) ? buffer : NULL;
    Record(FamWrite, counted, index, fd, (long long)n, 0, result, error, action, NULL, shown,
           result > 0 ? (size_t)result : 0);
    errno = error;
    return result;
}

/* Several runs in one write belong to the write family too: a restore
   leaves its blocks with them. A shortened one moves half the bytes. */
typedef ssize_t (*WritevFn)(int, const struct iovec*, int);
ssize_t writev(int fd, const struct iovec* vector, int count)
{
    REAL(WritevFn, "writev");
    size_t n = 0;
    for (int k = 0; k < count; ++k) n += vector[k].iov_len;
    long index;
    int counted;
    int action = Decide(FamWrite, fd, n, &index, &counted);
    ssize_t result;
    int error = 0;
    if (action == Fail) {
        result = -1;
        error = faultErrno;
    } else if (action == Shorten) {
        /* The first half of the bytes: the runs up to it, the last one cut. */
        struct iovec half[64];
        size_t left = n / 2;
        int used = 0;
        for (int k = 0; k < count && left > 0 && used < 64; ++k) {
            half[used] = vector[k];
            if (half[used].iov_len > left) half[used].iov_len = left;
            left -= half[used].iov_len;
            ++used;
        }
        result = real(fd, half, used);
        error = result < 0 ? errno : 0;
    } else {
        result = real(fd, vector, count);
        error = result < 0 ? errno : 0;
    }
    Record(FamWrite, counted, index, fd, (long long)n, 0, result, error, action, NULL, NULL, 0);
    errno = error;
    return result;
}

/* ---- lseek ---- */

static long long LseekCommon(int fd, long long offset, int whence)
{
    REAL(Lseek64Fn, "lseek64");
    long index;
    int counted;
    int action = Decide(FamLseek, fd, 0, &index, &counted);
    long long result;
    int error = 0;
    if (action == Fail) {
        result = -1;
        error = faultErrno;
    } else {
        result = real(fd, offset, whence);
        error = result < 0 ? errno : 0;
    }
    Record(FamLseek, counted, index, fd, offset, whence, result, error, action, NULL, NULL, 0);
    errno = error;
    return result;
}

off_t lseek(int fd, off_t offset, int whence)
{
    return (off_t)LseekCommon(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence)
{
    return (off64_t)LseekCommon(fd, offset, whence);
}

/* ---- fstat ---- */

/* Runs the real call unless the fault hits; logs either way. */
#define FSTAT_BODY(call)                                                                           \
    long index;                                                                                    \
    int counted;                                                                                   \
    int action = Decide(FamFstat, fd, 0, &index, &counted);                                        \
    int result;                                                                                    \
    int error = 0;                                                                                 \
    if (action == Fail && raiseSignal != 0) {                                                      \
        raise(raiseSignal);                                                                        \
        action = Pass;                                                                             \
    }                                                                                              \
    if (action == Fail) {                                                                          \
        result = -1;                                                                               \
        error = faultErrno;                                                                        \
    } else {                                                                                       \
        result = (call);                                                                           \
        error = result < 0 ? errno : 0;                                                            \
    }                                                                                              \
    Record(FamFstat, counted, index, fd, 0, 0, result, error, action, NULL, NULL, 0);              \
    errno = error;                                                                                 \
    return result;

int fstat(int fd, struct stat* st)
{
    REAL(FstatFn, "fstat");
    FSTAT_BODY(real(fd, st))
}

int fstat64(int fd, struct stat64* st)
{
    REAL(Fstat64Fn, "fstat64");
    FSTAT_BODY(real(fd, st))
}

int __fxstat(int version, int fd, struct stat* st);
int __fxstat(int version, int fd, struct stat* st)
{
    REAL(FxstatFn, "__fxstat");
    FSTAT_BODY(real(version, fd, st))
}

int __fxstat64(int version, int fd, struct stat64* st);
int __fxstat64(int version, int fd, struct stat64* st)
{
    REAL(Fxstat64Fn, "__fxstat64");
    FSTAT_BODY(real(version, fd, st))
}

/* ---- ftruncate ---- */

static int FtruncateCommon(int fd, long long length)
{
    REAL(Ftruncate64Fn, "ftruncate64");
    long index;
    int counted;
    int action = Decide(FamFtruncate, fd, 0, &index, &counted);
    int result;
    int error = 0;
    if (action == Fail) {
        result = -1;
        error = faultErrno;
    } else {
        result = real(fd, length);
        error = result < 0 ? errno : 0;
    }
    Record(FamFtruncate, counted, index, fd, length, 0, result, error, action, NULL, NULL, 0);
    errno = error;
    return result;
}

int ftruncate(int fd, off_t length)
{
    return FtruncateCommon(fd, length);
}

int ftruncate64(int fd, off64_t length)
{
    return FtruncateCommon(fd, length);
}

/* ---- close ---- */

int close(int fd)
{
    REAL(CloseFn, "close");
    long index;
    int counted;
    int action = Decide(FamClose, fd, 0, &index, &counted);
    int result;
    int error = 0;
    if (action == Fail) {
        /* Linux releases the descriptor even when close reports an error;
         * only a bad descriptor is left as it was. */
        if (faultErrno != EBADF) real(fd);
        result = -1;
        error = faultErrno;
    } else {
        result = real(fd);
        error = result < 0 ? errno : 0;
    }
    Record(FamClose, counted, index, fd, 0, 0, result, error, action, NULL, NULL, 0);
    errno = error;
    return result;
}

/* ---- rename, renameat, linkat ---- */

typedef int (*RenameFn)(const char*, const char*);
typedef int (*RenameatFn)(int, const char*, int, const char*);
typedef int (*LinkatFn)(int, const char*, int, const char*, int);

/* VEXLAN_FAULT_REPLACE: PATH moves away and a new file takes its name. */
static void ReplaceFile(void)
{
    REAL(RenameFn, "rename");
    char moved[4096];
    snprintf(moved, sizeof moved, "%s.moved", replacePath);
    busy = 1;
    if (real(replacePath, moved) == 0) {
        OpenFn realOpen;
        void* found = Next("open");
        memcpy(&realOpen, &found, sizeof realOpen);
        int fd = realOpen(replacePath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            RealWrite()(fd, "rotated in\n", 11);
            CloseFn realClose;
            found = Next("close");
            memcpy(&realClose, &found, sizeof realClose);
            realClose(fd);
        }
    }
    busy = 0;
}

/* Decides a call of the rename family: 1 when it is to fail. */
static int RenameDecision(long* index, int* counted, int* action)
{
    *action = Decide(FamRename, -1, 0, index, counted);
    if (*action == Fail && replacePath != NULL) {
        ReplaceFile();
        *action = Pass;
    }
    if (*action == Fail && raiseSignal != 0) {
        raise(raiseSignal);
        *action = Pass;
    }
    return *action == Fail;
}

#define RENAME_BODY(call, to)                                                                      \
    long index;                                                                                    \
    int counted;                                                                                   \
    int action;                                                                                    \
    int result;                                                                                    \
    int error = 0;                                                                                 \
    if (RenameDecision(&index, &counted, &action)) {                                               \
        result = -1;                                                                               \
        error = faultErrno;                                                                        \
    } else {                                                                                       \
        result = (call);                                                                           \
        error = result < 0 ? errno : 0;                                                            \
    }                                                                                              \
    Record(FamRename, counted, index, -1, 0, 0, result, error, action, to, NULL, 0);               \
    errno = error;                                                                                 \
    return result;

int rename(const char* from, const char* to)
{
    REAL(RenameFn, "rename");
    RENAME_BODY(real(from, to), to)
}

int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    REAL(RenameatFn, "renameat");
    RENAME_BODY(real(fromDir, from, toDir, to), to)
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags)
{
    REAL(LinkatFn, "linkat");
    RENAME_BODY(real(fromDir, from, toDir, to, flags), to)
}
