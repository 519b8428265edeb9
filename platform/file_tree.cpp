#include "platform/file_tree.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

static_assert(hereDirectory == AT_FDCWD);

namespace {

// Names a break must remove: the named temporary output and a spool in the
// moment before its name is removed, each relative to its directory
// descriptor. A name is complete whenever its flag is set; the handler reads
// nothing else.
constexpr int tempSlot = 0;
constexpr int spoolSlot = 1;
constexpr size_t nameCapacity = PATH_MAX + 32;
char breakNames[2][nameCapacity];
volatile sig_atomic_t breakDirectory[2] = {AT_FDCWD, AT_FDCWD};
volatile sig_atomic_t breakNameSet[2] = {0, 0};

// The temporary output: its directory, and whether it is an unnamed one.
int tempDirectory = AT_FDCWD;
bool tempUnnamed = false;

constexpr char hiddenStem[] = ".vexlan.";
constexpr size_t randomLetters = 6;

// Fills a slot with prefix, suffix and room for the random letters; the
// letters are written by MakeInSlot. ENAMETOOLONG when they do not fit.
int FillSlot(int slot, int directory, const char* prefix, size_t prefixLength, const char* suffix)
{
    breakNameSet[slot] = 0;
    const size_t suffixLength = std::strlen(suffix);
    if (prefixLength + suffixLength + randomLetters + 1 > nameCapacity) return ENAMETOOLONG;
    std::memcpy(breakNames[slot], prefix, prefixLength);
    std::memcpy(breakNames[slot] + prefixLength, suffix, suffixLength);
    std::memset(breakNames[slot] + prefixLength + suffixLength, 'X', randomLetters);
    breakNames[slot][prefixLength + suffixLength + randomLetters] = '\0';
    breakDirectory[slot] = directory;
    return 0;
}

// Replaces the slot's last six letters with random ones.
void RandomLetters(int slot)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t bytes[randomLetters];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t mix =
            static_cast<uint64_t>(now.tv_nsec) * 6364136223846793005u + static_cast<uint64_t>(getpid());
        for (uint8_t& b : bytes) {
            b = static_cast<uint8_t>(mix >> 56);
            mix = mix * 6364136223846793005u + 1442695040888963407u;
        }
    }
    char* start = breakNames[slot] + std::strlen(breakNames[slot]) - randomLetters;
    for (size_t i = 0; i < randomLetters; ++i) start[i] = letters[bytes[i] % (sizeof letters - 1)];
}

// Creates the slot's file under a fresh name (O_EXCL, mode 0600) in its
// directory; the flag is set before each try, so that no moment leaves a
// file unlisted.
int MakeInSlot(int slot, int* fd)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        RandomLetters(slot);
        breakNameSet[slot] = 1;
        do {
            *fd = openat(breakDirectory[slot], breakNames[slot],
                         O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        } while (*fd < 0 && errno == EINTR);
        if (*fd >= 0) return 0;
        const int error = errno;
        breakNameSet[slot] = 0;
        if (error != EEXIST) return error;
    }
    return EEXIST;
}

FileKind KindOf(mode_t mode)
{
    if (S_ISREG(mode)) return FileKind::Regular;
    if (S_ISDIR(mode)) return FileKind::Directory;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return FileKind::Device;
    if (S_ISFIFO(mode)) return FileKind::Fifo;
    if (S_ISLNK(mode)) return FileKind::Link;
    return FileKind::Other;
}

void FillFacts(const struct stat& st, FileFacts* facts)
{
    facts->kind = KindOf(st.st_mode);
    facts->device = st.st_dev;
    facts->inode = st.st_ino;
    facts->mode = st.st_mode & 07777;
    facts->owner = st.st_uid;
    facts->group = st.st_gid;
    facts->size = st.st_size;
    facts->links = st.st_nlink;
    facts->accessSeconds = st.st_atim.tv_sec;
    facts->accessNanoseconds = st.st_atim.tv_nsec;
    facts->modifySeconds = st.st_mtim.tv_sec;
    facts->modifyNanoseconds = st.st_mtim.tv_nsec;
}

int CloseDescriptor(int fd)
{
    // Not retried on EINTR: on Linux the descriptor is already released.
    if (close(fd) != 0 && errno != EINTR) return errno;
    return 0;
}

} // namespace

namespace {
int FactsAt(int directory, const char* path, int flags, FileFacts* facts)
{
    struct stat st;
    if (fstatat(directory, path, &st, flags) != 0) {
        if (errno != ENOENT) return errno;
        *facts = FileFacts{};
        return 0;
    }
    FillFacts(st, facts);
    return 0;
}
} // namespace

int FactsOfName(int directory, const char* path, FileFacts* facts)
{
    return FactsAt(directory, path, 0, facts);
}

int LinkFactsOfName(int directory, const char* path, FileFacts* facts)
{
    return FactsAt(directory, path, AT_SYMLINK_NOFOLLOW, facts);
}

int FactsOfHandle(FileHandle file, FileFacts* facts)
{
    struct stat st;
    if (fstat(file.fd, &st) != 0) return errno;
    FillFacts(st, facts);
    return 0;
}

namespace {
// openat(), tried again when a signal interrupts it; -1 with errno set.
int OpenRetrying(int directory, const char* path, int flags)
{
    int fd;
    do {
        fd = openat(directory, path, flags | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}
} // namespace

int OpenForReading(int directory, const char* path, bool followLink, FileHandle* file)
{
    const int fd = OpenRetrying(directory, path, O_RDONLY | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) return errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int error = errno;
        close(fd);
        return error;
    }
    // A FIFO keeps O_NONBLOCK until the caller decides (see ReadFifoAsStream);
    // everything else is read the ordinary way.
    if (!S_ISFIFO(st.st_mode)) {
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            int error = errno;
            close(fd);
            return error;
        }
    }
    file->fd = fd;
    return 0;
}

int ReadFifoAsStream(FileHandle file)
{
    struct pollfd wait {
        file.fd, POLLIN, 0
    };
    int ready;
    do {
        ready = poll(&wait, 1, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return errno;
    if ((wait.revents & POLLNVAL) != 0) return EBADF;
    const int flags = fcntl(file.fd, F_GETFL);
    if (flags < 0 || fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
    return 0;
}

int OpenForWritingInPlace(int directory, const char* path, FileHandle* file)
{
    const int fd = OpenRetrying(directory, path, O_WRONLY);
    if (fd < 0) return errno;
    file->fd = fd;
    return 0;
}

namespace {
// The directory part of destination ("dir/" of "dir/name"; empty for a bare
// name), as a length.
size_t DirectoryLength(const char* destination)
{
    const char* slash = std::strrchr(destination, '/');
    return slash == nullptr ? 0 : static_cast<size_t>(slash - destination) + 1;
}

// The name under which /proc shows an open descriptor: what linkat gives a
// name to an unnamed file.
struct ProcName {
    char text[40];
};
ProcName ProcNameOf(int fd)
{
    ProcName name;
    std::snprintf(name.text, sizeof name.text, "/proc/self/fd/%d", fd);
    return name;
}

// An unnamed file in the destination's directory; false (and nothing open)
// where the file system or the system has none, or /proc cannot give it a
// name later.
bool CreateUnnamed(int directory, const char* destination, int* fd, int* error)
{
    *error = 0;
    const size_t length = DirectoryLength(destination);
    char folder[nameCapacity];
    if (length + 2 > sizeof folder) return false;
    if (length == 0) {
        std::memcpy(folder, ".", 2);
    } else {
        std::memcpy(folder, destination, length);
        folder[length] = '\0';
    }
    do {
        *fd = openat(directory, folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (*fd < 0 && errno == EINTR);
    if (*fd < 0) {
        // No O_TMPFILE there: the named file does instead. Anything else
        // (no such directory, no permission) is the answer for both.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) *error = errno;
        return false;
    }
    struct stat st;
    if (stat(ProcNameOf(*fd).text, &st) != 0) {
        close(*fd);
        *fd = -1;
        return false;
    }
    return true;
}
} // namespace

int CreateTempBeside(int directory, const char* destination, FileHandle* file)
{
    int fd = -1;
    int error = 0;
    tempDirectory = directory;
    if (CreateUnnamed(directory, destination, &fd, &error)) {
        tempUnnamed = true;
        file->fd = fd;
        return 0;
    }
    if (error != 0) return error;
    tempUnnamed = false;
    // A short name of its own: the destination's name may already be as long
    // as a directory entry can be.
    if ((error = FillSlot(tempSlot, directory, destination, DirectoryLength(destination), hiddenStem)) != 0) {
        return error;
    }
    if ((error = MakeInSlot(tempSlot, &fd)) != 0) return error;
    file->fd = fd;
    return 0;
}

bool TempIsUnnamed()
{
    return tempUnnamed;
}

int CopyFacts(FileHandle file, const FileFacts& from)
{
    uint32_t mode = from.mode;
    // Owner and group where permitted; a file that cannot keep them must not
    // keep set-user-id or set-group-id bits either.
    if (fchown(file.fd, from.owner, from.group) != 0 &&
        fchown(file.fd, static_cast<uid_t>(-1), from.group) != 0) {
        mode &= ~static_cast<uint32_t>(S_ISUID | S_ISGID);
    }
    if (fchmod(file.fd, mode) != 0) return errno;
    struct timespec times[2];
    times[0].tv_sec = from.accessSeconds;
    times[0].tv_nsec = from.accessNanoseconds;
    times[1].tv_sec = from.modifySeconds;
    times[1].tv_nsec = from.modifyNanoseconds;
    if (futimens(file.fd, times) != 0) return errno;
    return 0;
}

int ReserveRoom(FileHandle file, int64_t bytes)
{
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
    if (bytes <= 0) return 0;
    return fallocate(file.fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0 ? 0 : errno;
#else
    (void)file;
    (void)bytes;
    return EOPNOTSUPP;
#endif
}

int FreeRoomPastEnd(FileHandle file, int64_t reserved)
{
    struct stat facts {};
    if (fstat(file.fd, &facts) != 0) return errno;
    // Only a regular file's room is given back: a block device, whose size
    // fstat gives as 0, would have its written bytes zeroed by the punch.
    if (!S_ISREG(facts.st_mode) || reserved <= facts.st_size) return 0;
#if defined(__linux__) && defined(FALLOC_FL_PUNCH_HOLE)
    // File systems differ in which of the two frees room past the end (ext4
    // punches no hole there, but a cut to the file's own size frees it):
    // both are asked.
    fallocate(file.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, facts.st_size, reserved - facts.st_size);
#endif
    return ftruncate(file.fd, facts.st_size) == 0 ? 0 : errno;
}

int64_t FreeBytesBeside(FileHandle file)
{
    struct statvfs room {};
    if (fstatvfs(file.fd, &room) != 0) return -1;
    const auto bytes = static_cast<unsigned long long>(room.f_bavail) * room.f_frsize;
    return bytes > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
}

int SetCreationMode(FileHandle file)
{
    // The umask can only be read by setting it; no other thread creates
    // files meanwhile.
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(file.fd, 0666 & ~mask) != 0) return errno;
    return 0;
}

namespace {
// Links the unnamed temporary file to destination: directly when the name
// is free, else under a fresh hidden name renamed over it, so that an
// existing file is replaced in one step.
int LinkUnnamed(int fd, int directory, const char* destination)
{
    const ProcName procName = ProcNameOf(fd);
    if (linkat(AT_FDCWD, procName.text, directory, destination, AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != EEXIST) return errno;
    int error = FillSlot(tempSlot, directory, destination, DirectoryLength(destination), hiddenStem);
    for (int attempt = 0; error == 0 && attempt < 100; ++attempt) {
        RandomLetters(tempSlot);
        breakNameSet[tempSlot] = 1;
        if (linkat(AT_FDCWD, procName.text, directory, breakNames[tempSlot], AT_SYMLINK_FOLLOW) == 0) break;
        error = errno;
        breakNameSet[tempSlot] = 0;
        if (error == EEXIST) error = attempt + 1 < 100 ? 0 : EEXIST;
    }
    if (error != 0) return error;
    if (renameat(directory, breakNames[tempSlot], directory, destination) != 0) {
        error = errno;
        unlinkat(directory, breakNames[tempSlot], 0);
    }
    breakNameSet[tempSlot] = 0;
    return error;
}
} // namespace

int PublishTemp(FileHandle* file, int directory, const char* destination)
{
    if (tempUnnamed) {
        int error = LinkUnnamed(file->fd, directory, destination);
        const int closed = CloseDescriptor(file->fd);
        file->fd = -1;
        tempUnnamed = false;
        // A close that fails may have lost data: the name just given goes again.
        if (error == 0 && closed != 0) {
            unlinkat(directory, destination, 0);
            error = closed;
        }
        return error;
    }
    int error = CloseDescriptor(file->fd);
    file->fd = -1;
    if (error == 0 && renameat(tempDirectory, breakNames[tempSlot], directory, destination) != 0)
        error = errno;
    if (error != 0) unlinkat(tempDirectory, breakNames[tempSlot], 0);
    breakNameSet[tempSlot] = 0;
    return error;
}

void DiscardTemp(FileHandle* file)
{
    if (file->fd < 0) return;
    close(file->fd);
    file->fd = -1;
    if (tempUnnamed) {
        tempUnnamed = false;
        return;
    }
    unlinkat(tempDirectory, breakNames[tempSlot], 0);
    breakNameSet[tempSlot] = 0;
}

int CreateSpool(FileHandle* file)
{
    const char* directory = std::getenv("TMPDIR");
    if (directory == nullptr || directory[0] == '\0') directory = "/tmp";
    const size_t length = std::strlen(directory);
    const char* suffix = (length > 0 && directory[length - 1] == '/') ? "vexlan-spool." : "/vexlan-spool.";
    if (int error = FillSlot(spoolSlot, AT_FDCWD, directory, length, suffix); error != 0) return error;
    int fd = -1;
    if (int error = MakeInSlot(spoolSlot, &fd); error != 0) return error;
    int error = unlinkat(AT_FDCWD, breakNames[spoolSlot], 0) == 0 ? 0 : errno;
    breakNameSet[spoolSlot] = 0;
    if (error != 0) {
        close(fd);
        return error;
    }
    file->fd = fd;
    return 0;
}

int RewindSpool(FileHandle spool)
{
    return lseek(spool.fd, 0, SEEK_SET) < 0 ? errno : 0;
}

void RemoveTempOnBreak()
{
    for (int slot = 0; slot < 2; ++slot) {
        if (breakNameSet[slot]) unlinkat(breakDirectory[slot], breakNames[slot], 0);
    }
}

int RemoveIfSame(int directory, const char* path, const FileFacts& facts, bool followLink, bool* same)
{
    *same = false;
    struct stat st;
    if (fstatat(directory, path, &st, followLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone already: nothing of the file read is removed by this run.
        return errno == ENOENT ? 0 : errno;
    }
    if (st.st_dev != facts.device || st.st_ino != facts.inode) return 0;
    *same = true;
    return unlinkat(directory, path, 0) == 0 ? 0 : errno;
}

int CloseHandle(FileHandle* file)
{
    if (file->fd < 0) return 0;
    int error = CloseDescriptor(file->fd);
    file->fd = -1;
    return error;
}

int ReadSome(FileHandle file, uint8_t* buffer, size_t n, size_t* got)
{
    ssize_t r;
    do {
        r = read(file.fd, buffer, n);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        *got = 0;
        return errno;
    }
    *got = static_cast<size_t>(r);
    return 0;
}

int WriteAllBytes(FileHandle file, const uint8_t* buffer, size_t n)
{
    while (n > 0) {
        ssize_t w = write(file.fd, buffer, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        if (w == 0) return EIO;
        buffer += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}
