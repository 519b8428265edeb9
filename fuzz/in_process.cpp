#include "fuzz/in_process.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/pack.h"
#include "archive/reference.h"
#include "archive/unpack.h"
#include "huffman/code_tree.h"
#include "platform/console.h"
#include "platform/file_name.h"
#include "platform/files.h"

namespace {

std::string workDirectory;
std::string captured;
std::jmp_buf fatalReturn;
int fatalCode = 0;
Site fatalSite = 0;

void Capture(const char* bytes, size_t n)
{
    captured.append(bytes, n);
}

[[noreturn]] void ReturnFromFatal(int code, Site site)
{
    fatalCode = code;
    fatalSite = site;
    std::longjmp(fatalReturn, 1);
}

void RemoveWorkDirectory()
{
    if (workDirectory.empty()) return;
    if (DIR* dir = opendir(workDirectory.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            unlink((workDirectory + "/" + name).c_str());
        }
        closedir(dir);
    }
    rmdir(workDirectory.c_str());
}

bool IsWritableDirectory(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode) && access(path, W_OK | X_OK) == 0;
}

using Operation = void (*)(FileName source, FileName destination);

// The locals that live across the long jump are set before setjmp and not
// changed after it, so they keep their values.
InProcessRun Run(Operation operation, const std::string& source, const std::string& destination)
{
    ResetCore();
    captured.clear();
    SetConsoleSink(Capture);
    SetConsoleTerminal(false);
    SetFatalHandler(ReturnFromFatal);
    const FileName sourceName = MakeFileName(source.c_str());
    const FileName destinationName = MakeFileName(destination.c_str());
    InProcessRun result;
    if (setjmp(fatalReturn) == 0) {
        operation(sourceName, destinationName);
    } else {
        result.fatal = true;
        result.code = fatalCode;
        result.site = fatalSite;
    }
    ConsoleFlushPending();
    // An abandoned run leaves its files open; a completed one has closed them.
    CloseOpenFiles();
    result.console = captured;
    return result;
}

} // namespace

const std::string& WorkDirectory()
{
    if (workDirectory.empty()) {
        // TMPDIR when it is set (fuzz/run.sh points it at a directory it
        // removes afterwards), else tmpfs, else /tmp.
        const char* base = std::getenv("TMPDIR");
        if (base == nullptr || !IsWritableDirectory(base)) {
            base = IsWritableDirectory("/dev/shm") ? "/dev/shm" : "/tmp";
        }
        std::string pattern = std::string(base) + "/vexlan-harness-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        Require(mkdtemp(buffer.data()) != nullptr, "the work directory can be created");
        workDirectory = buffer.data();
        std::atexit(RemoveWorkDirectory);
    }
    return workDirectory;
}

std::string WorkPath(const char* name)
{
    return WorkDirectory() + "/" + name;
}

void ResetCore()
{
    pendingError = 0;
    CloseOpenFiles();
    ReleaseTrees();
}

InProcessRun RunUnpack(const std::string& source, const std::string& destination)
{
    return Run(Unpack, source, destination);
}

InProcessRun RunPack(const std::string& source, const std::string& destination)
{
    return Run(Pack, source, destination);
}

InProcessRun RunUnpackPlain(const std::string& source, const std::string& destination)
{
    return Run(UnpackPlain, source, destination);
}

InProcessRun RunPackPlain(const std::string& source, const std::string& destination)
{
    return Run(PackPlain, source, destination);
}

bool WriteWholeFile(const std::string& path, const uint8_t* bytes, size_t n)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, bytes + done, n - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    return close(fd) == 0 && done == n;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes)
{
    return ReadWholeFileUpTo(path, INT64_MAX, bytes);
}

bool ReadWholeFileUpTo(const std::string& path, int64_t limit, std::vector<uint8_t>& bytes)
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
    return r >= 0;
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int64_t SizeOfFile(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return st.st_size;
}

void RemoveFile(const std::string& path)
{
    unlink(path.c_str());
}

void Require(bool condition, const char* what)
{
    if (condition) return;
    std::fprintf(stderr, "check failed: %s\n", what);
    std::fflush(stderr);
    // abort() skips the exit handlers that remove the work directory.
    CloseOpenFiles();
    RemoveWorkDirectory();
    std::abort();
}

bool Contains(const std::string& text, const char* piece)
{
    return text.find(piece) != std::string::npos;
}
