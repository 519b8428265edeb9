#include "platform/stream_io.h"

#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <linux/fs.h>

int ReadFull(int fd, uint8_t* buffer, size_t n, size_t* got)
{
    *got = 0;
    while (*got < n) {
        const ssize_t r = read(fd, buffer + *got, n - *got);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd wait{fd, POLLIN, 0};
                if (poll(&wait, 1, -1) < 0 && errno != EINTR) return errno;
                continue;
            }
            return errno;
        }
        if (r == 0) break;
        *got += static_cast<size_t>(r);
    }
    return 0;
}

int WriteFull(int fd, const uint8_t* buffer, size_t n, size_t* written)
{
    size_t done = 0;
    int error = 0;
    while (done < n) {
        const ssize_t w = write(fd, buffer + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w == 0) {
            error = ENOSPC;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A non-blocking output whose reader is slow is waited for.
            pollfd wait{fd, POLLOUT, 0};
            if (poll(&wait, 1, -1) < 0 && errno != EINTR) {
                error = errno;
                break;
            }
            continue;
        }
        error = errno;
        break;
    }
    if (written != nullptr) *written = done;
    return error;
}

int WriteFullRuns(int fd, const WriteRun* runs, int count, size_t* written)
{
    iovec vector[maxWriteRuns];
    int used = 0;
    for (int k = 0; k < count && k < maxWriteRuns; ++k) {
        if (runs[k].n == 0) continue;
        vector[used++] = iovec{const_cast<uint8_t*>(runs[k].bytes), runs[k].n};
    }
    int first = 0;
    size_t done = 0;
    int error = 0;
    while (first < used) {
        const ssize_t w = writev(fd, vector + first, used - first);
        if (w > 0) {
            // Past the runs written whole, into the one written in part.
            auto left = static_cast<size_t>(w);
            done += left;
            while (first < used && left >= vector[first].iov_len) left -= vector[first++].iov_len;
            if (left > 0) {
                vector[first].iov_base = static_cast<uint8_t*>(vector[first].iov_base) + left;
                vector[first].iov_len -= left;
            }
            continue;
        }
        if (w == 0) {
            error = ENOSPC;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd wait{fd, POLLOUT, 0};
            if (poll(&wait, 1, -1) < 0 && errno != EINTR) {
                error = errno;
                break;
            }
            continue;
        }
        error = errno;
        break;
    }
    if (written != nullptr) *written = done;
    return error;
}

int FactsOfDescriptor(int fd, StreamFacts* facts)
{
    *facts = StreamFacts{false, 0, 0};
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    if (S_ISREG(st.st_mode)) {
        facts->seekable = true;
        facts->size = st.st_size;
    } else if (S_ISBLK(st.st_mode)) {
        facts->seekable = true;
        uint64_t bytes = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) == 0) facts->size = static_cast<int64_t>(bytes);
    }
    if (facts->seekable) {
        const off_t at = lseek(fd, 0, SEEK_CUR);
        if (at < 0) return errno;
        facts->position = at;
    }
    return 0;
}
