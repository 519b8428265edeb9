/*
 * Reads and writes whole files through descriptors and reports failure by return value. Both
 * ReadAll forms end in ReadUpTo. FreshWorkDir notes each directory in workDirs, which an exit
 * handler goes through; the list has no lock.
 */
#include "test_files.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::vector<std::string> workDirs;
// Zero until the first FreshWorkDir, and so also the sign that the exit handler is not yet
// registered.
pid_t workDirsOwner = 0;

// Only in the process that made them: a forked child that exits leaves them.
void RemoveWorkDirs()
{
    if (getpid() != workDirsOwner) return;
    for (const std::string& dir : workDirs) RemoveTree(dir);
}

} // namespace

std::string ReadAll(const std::string& path)
{
    std::vector<uint8_t> bytes;
    ReadAll(path, bytes);
    return std::string(bytes.begin(), bytes.end());
}

bool ReadAll(const std::string& path, std::vector<uint8_t>& bytes)
{
    return ReadUpTo(path, INT64_MAX, bytes);
}

bool ReadUpTo(const std::string& path, int64_t limit, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t block[65536];
    ssize_t r = 0;
    while (static_cast<int64_t>(bytes.size()) < limit) {
        const int64_t left = limit - static_cast<int64_t>(bytes.size());
        r = read(fd, block,
                 left < static_cast<int64_t>(sizeof block) ? static_cast<size_t>(left) : sizeof block);
        if (r <= 0) break;
        bytes.insert(bytes.end(), block, block + r);
    }
    close(fd);
    // Negative only after a failed read; bytes then still holds what came before it.
    return r >= 0;
}

bool WriteAll(const std::string& path, const std::string& bytes)
{
    return WriteAll(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool WriteAll(const std::string& path, const uint8_t* bytes, size_t n)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, bytes + done, n - done);
        // A write may take fewer bytes than asked, so the loop goes on from done until all are
        // written or one fails.
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    // close can report a late write error, so it counts too; it stands first so that a short write
    // still closes the descriptor.
    return close(fd) == 0 && done == n;
}

bool Exists(const std::string& path)
{
    struct stat st;
    // lstat looks at the link itself, while stat in SizeOf follows it: a dangling link exists, yet
    // its size is -1.
    return lstat(path.c_str(), &st) == 0;
}

int64_t SizeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int64_t{st.st_size} : -1;
}

std::string FreshWorkDir(const std::string& name)
{
    std::string clean = name;
    for (char& c : clean) {
        if (c == '/' || c == ' ') c = '_';
    }
    std::string dir = std::string(VEXLAN_TEST_WORK_DIR) + "/work-" + clean + "-" + std::to_string(getpid());
    // Clears what an earlier process with the same id left, and also the directory of an earlier
    // call with the same name.
    RemoveTree(dir);
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    if (workDirsOwner == 0) {
        workDirsOwner = getpid();
        std::atexit(RemoveWorkDirs);
    }
    bool known = false;
    for (const std::string& made : workDirs) known = known || made == dir;
    if (!known) workDirs.push_back(dir);
    return dir;
}

void RemoveTree(const std::string& path)
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}
