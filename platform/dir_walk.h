// Walking a directory tree by descriptors: each directory is opened
// relative to its parent's descriptor, never through a symbolic link, and
// its entries are named relative to it, so that a tree is never re-resolved
// by path and a link can lead the walk nowhere.
#pragma once

#include <string>
#include <vector>

#include "platform/file_tree.h"

// Opens name, relative to directory, as a directory to walk (O_DIRECTORY);
// a symbolic link as its last part fails (ELOOP) unless followLink.
int OpenDirectory(int directory, const char* name, bool followLink, int* fd);

struct DirectoryEntry {
    std::string name;
    FileKind kind; // as the entry is, a symbolic link not followed
};

// The entries of the open directory fd but "." and "..", sorted by name;
// fd stays open and is not moved.
int ListDirectory(int fd, std::vector<DirectoryEntry>* entries);

int CloseDirectory(int fd);
