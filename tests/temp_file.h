// A temporary file in the test's working directory, removed at scope end.
#pragma once

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/files.h"
#include "test_files.h"

struct TempFile {
    std::string path;
    FileHandle handle;

    // The process id keeps tests that run side by side apart.
    explicit TempFile(const std::string& name) : path(std::to_string(getpid()) + "-" + name)
    {
        handle.fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    }
    ~TempFile()
    {
        if (handle.fd >= 0) close(handle.fd);
        std::remove(path.c_str());
    }
    std::vector<uint8_t> Bytes() const
    {
        std::vector<uint8_t> bytes;
        ReadAll(path, bytes);
        return bytes;
    }
};
