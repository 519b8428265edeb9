/*
 * Moves whole buffers through a descriptor by repeating read, write or writev until the count is
 * met, the input ends or a call fails. Both writers pass a result of 0 or less to AfterEmptyWrite:
 * its 0 sends them round the loop again, any other value ends it. Progress is counted outside the
 * calls, so it is reported after a failure too.
 */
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
                // A wait broken by a signal just leads to another read, which waits again if there
                // is still nothing.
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

namespace {

// After a write that stored nothing (w <= 0): 0 when it is worth another
// try (it was interrupted, or a full non-blocking output whose slow reader
// was waited for), otherwise the error to report.
int AfterEmptyWrite(int fd, ssize_t w)
{
    // Tested before errno, which a write returning 0 does not set.
    if (w == 0) return ENOSPC;
    if (errno == EINTR) return 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd wait{fd, POLLOUT, 0};
        if (poll(&wait, 1, -1) < 0 && errno != EINTR) return errno;
        return 0;
    }
    return errno;
}

} // namespace

int WriteFull(int fd, const uint8_t* buffer, size_t n, size_t* written)
{
    size_t done = 0;
    int error = 0;
    while (done < n && error == 0) {
        const ssize_t w = write(fd, buffer + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
        } else {
            error = AfterEmptyWrite(fd, w);
        }
    }
    if (written != nullptr) *written = done;
    return error;
}

int WriteFullRuns(int fd, iovec* runs, int count, size_t* written)
{
    int first = 0;
    size_t done = 0;
    int error = 0;
    while (first < count && error == 0) {
        // Empty runs are stepped over first: a writev of nothing but empty runs returns 0, which
        // would be taken for ENOSPC.
        if (runs[first].iov_len == 0) {
            ++first;
            continue;
        }
        const ssize_t w = writev(fd, runs + first, count - first);
        if (w <= 0) {
            error = AfterEmptyWrite(fd, w);
            continue;
        }
        // Past the runs written whole, into the one written in part.
        auto left = static_cast<size_t>(w);
        // With runs of 4, 0 and 6 bytes and w = 7, left falls to 3 and first stops at the third
        // run, which then starts 3 bytes later with 3 to go.
        done += left;
        while (first < count && left >= runs[first].iov_len) left -= runs[first++].iov_len;
        if (left > 0) {
            runs[first].iov_base = static_cast<uint8_t*>(runs[first].iov_base) + left;
            runs[first].iov_len -= left;
        }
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
        // st_size does not give a block device's capacity; if this query fails, size stays 0 and
        // no error is returned.
        if (ioctl(fd, BLKGETSIZE64, &bytes) == 0) facts->size = static_cast<int64_t>(bytes);
    }
    if (facts->seekable) {
        // Asked only of seekable files, since lseek on a pipe fails with ESPIPE.
        const off_t at = lseek(fd, 0, SEEK_CUR);
        if (at < 0) return errno;
        facts->position = at;
    }
    return 0;
}
