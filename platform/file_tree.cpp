#include "platform/file_tree.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Names a break must remove: the temporary output and a spool in the moment
// before its name is removed. A name is complete whenever its flag is set;
// the handler reads nothing else.
constexpr int tempSlot = 0;
constexpr int spoolSlot = 1;
constexpr size_t nameCapacity = PATH_MAX + 32;
char breakNames[2][nameCapacity];
volatile sig_atomic_t breakNameSet[2] = {0, 0};

// Fills a slot with prefix and suffix; ENAMETOOLONG when they do not fit.
int FillSlot(int slot, const char* prefix, size_t prefixLength, const char* suffix)
{
    breakNameSet[slot] = 0;
    const size_t suffixLength = std::strlen(suffix);
    if (prefixLength + suffixLength + 1 > nameCapacity) return ENAMETOOLONG;
    std::memcpy(breakNames[slot], prefix, prefixLength);
    std::memcpy(breakNames[slot] + prefixLength, suffix, suffixLength + 1);
    return 0;
}

// mkostemp over the slot's own buffer, so that the handler sees the name it
// creates; set before the call, so that no moment leaves a file unlisted.
int MakeInSlot(int slot, int* fd)
{
    breakNameSet[slot] = 1;
    do {
        *fd = mkostemp(breakNames[slot], O_CLOEXEC);
    } while (*fd < 0 && errno == EINTR);
    if (*fd < 0) {
        int error = errno;
        breakNameSet[slot] = 0;
        return error;
    }
    return 0;
}

FileKind KindOf(mode_t mode)
{
    if (S_ISREG(mode)) return FileKind::Regular;
    if (S_ISDIR(mode)) return FileKind::Directory;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return FileKind::Device;
    if (S_ISFIFO(mode)) return FileKind::Fifo;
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

int FactsOfName(const char* path, FileFacts* facts)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno != ENOENT) return errno;
        *facts = FileFacts{};
        return 0;
    }
    FillFacts(st, facts);
    return 0;
}

int FactsOfHandle(FileHandle file, FileFacts* facts)
{
    struct stat st;
    if (fstat(file.fd, &st) != 0) return errno;
    FillFacts(st, facts);
    return 0;
}

namespace {
// open(), tried again when a signal interrupts it; -1 with errno set.
int OpenRetrying(const char* path, int flags)
{
    int fd;
    do {
        fd = open(path, flags | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}
} // namespace

int OpenForReading(const char* path, FileHandle* file)
{
    const int fd = OpenRetrying(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int error = errno;
        close(fd);
        return error;
    }
    // A FIFO keeps O_NONBLOCK until the caller decides (see ReopenBlocking);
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

int ReopenBlocking(const char* path, FileHandle* file)
{
    if (file->fd >= 0) close(file->fd);
    file->fd = -1;
    const int fd = OpenRetrying(path, O_RDONLY);
    if (fd < 0) return errno;
    file->fd = fd;
    return 0;
}

int OpenForWritingInPlace(const char* path, FileHandle* file)
{
    const int fd = OpenRetrying(path, O_WRONLY);
    if (fd < 0) return errno;
    file->fd = fd;
    return 0;
}

int CreateTempBeside(const char* destination, FileHandle* file)
{
    const char* slash = std::strrchr(destination, '/');
    const size_t directoryLength = slash == nullptr ? 0 : static_cast<size_t>(slash - destination) + 1;
    // A short name of its own: the destination's name may already be as long
    // as a directory entry can be.
    if (int error = FillSlot(tempSlot, destination, directoryLength, ".vexlan.XXXXXX"); error != 0) {
        return error;
    }
    int fd = -1;
    if (int error = MakeInSlot(tempSlot, &fd); error != 0) return error;
    file->fd = fd;
    return 0;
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

int SetCreationMode(FileHandle file)
{
    // The umask can only be read by setting it; no other thread creates
    // files meanwhile.
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(file.fd, 0666 & ~mask) != 0) return errno;
    return 0;
}

int PublishTemp(FileHandle* file, const char* destination)
{
    int error = CloseDescriptor(file->fd);
    file->fd = -1;
    if (error == 0 && rename(breakNames[tempSlot], destination) != 0) error = errno;
    if (error != 0) unlink(breakNames[tempSlot]);
    breakNameSet[tempSlot] = 0;
    return error;
}

void DiscardTemp(FileHandle* file)
{
    if (file->fd < 0) return;
    close(file->fd);
    file->fd = -1;
    unlink(breakNames[tempSlot]);
    breakNameSet[tempSlot] = 0;
}

int CreateSpool(FileHandle* file)
{
    const char* directory = std::getenv("TMPDIR");
    if (directory == nullptr || directory[0] == '\0') directory = "/tmp";
    const size_t length = std::strlen(directory);
    const char* suffix =
        (length > 0 && directory[length - 1] == '/') ? "vexlan-spool.XXXXXX" : "/vexlan-spool.XXXXXX";
    if (int error = FillSlot(spoolSlot, directory, length, suffix); error != 0) return error;
    int fd = -1;
    if (int error = MakeInSlot(spoolSlot, &fd); error != 0) return error;
    int error = unlink(breakNames[spoolSlot]) == 0 ? 0 : errno;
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
        if (breakNameSet[slot]) unlink(breakNames[slot]);
    }
}

int RemoveName(const char* path)
{
    return unlink(path) == 0 ? 0 : errno;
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
