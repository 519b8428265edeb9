/*
 * Each pread asks only for the bytes still missing, at offset plus *got, so *got also counts what
 * arrived before a failed read.
 */
#include "platform/read_at.h"

#include <cerrno>
#include <unistd.h>

int ReadAt(FileHandle file, uint8_t* buffer, size_t n, int64_t offset, size_t* got)
{
    *got = 0;
    while (*got < n) {
        ssize_t r =
            pread(file.fd, buffer + *got, n - *got, static_cast<off_t>(offset + static_cast<int64_t>(*got)));
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (r == 0) break;
        *got += static_cast<size_t>(r);
    }
    return 0;
}
