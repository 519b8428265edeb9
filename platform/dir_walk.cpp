/*
 * Reads a directory tree one level at a time through descriptors. A caller opens a directory,
 * lists it, and passes a listed name back with the same descriptor to go down a level, closing
 * each descriptor afterwards. Failures come back as errno values, 0 meaning success.
 */
#include "platform/dir_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

int OpenDirectory(int directory, const char* name, bool followLink, int* fd)
{
    do {
        *fd = openat(directory, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    } while (*fd < 0 && errno == EINTR);
    return *fd < 0 ? errno : 0;
}

int ListDirectory(int fd, std::vector<DirectoryEntry>* entries)
{
    entries->clear();
    // fdopendir takes the descriptor it is given: a duplicate is read, from
    // its first entry, and the caller keeps fd.
    const int copy = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return errno;
    DIR* stream = fdopendir(copy);
    if (stream == nullptr) {
        const int error = errno;
        close(copy);
        return error;
    }
    int error = 0;
    for (;;) {
        // readdir returns null both at the end and on failure; errno, cleared before each call,
        // tells them apart.
        errno = 0;
        const dirent* entry = readdir(stream);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        FileFacts facts;
        if (int failed = LinkFactsOfName(fd, entry->d_name, &facts); failed != 0) {
            error = failed;
            break;
        }
        // Removed since it was listed: nothing to do with it.
        if (facts.kind == FileKind::Missing) continue;
        entries->push_back(DirectoryEntry{entry->d_name, facts.kind});
    }
    // Closes copy too, which the stream owns.
    closedir(stream);
    // Names compare by byte value, so "B" comes before "a"; after an error the entries gathered so
    // far remain.
    std::sort(entries->begin(), entries->end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return error;
}

int CloseDirectory(int fd)
{
    if (close(fd) != 0 && errno != EINTR) return errno;
    return 0;
}
