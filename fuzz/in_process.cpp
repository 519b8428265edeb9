#include "fuzz/in_process.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/archive_header.h"
#include "archive/pack.h"
#include "archive/unpack.h"
#include "huffman/code_tree.h"
#include "platform/console.h"
#include "platform/file_name.h"
#include "platform/files.h"
#include "tests/reference/reference.h"

namespace {

std::string workDirectory;
int64_t restoreCap = defaultRestoreCap;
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
    if (!workDirectory.empty()) RemoveTree(workDirectory);
}

bool IsWritableDirectory(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode) && access(path, W_OK | X_OK) == 0;
}

// The length of the file that unpacking the archive at path would restore,
// as its head claims it; 0 for a head that is cut short or rejected.
int64_t ClaimedRestore(const std::string& path)
{
    std::vector<uint8_t> head;
    if (!ReadUpTo(path, codedHeadSize, head) || head.size() < headSize) return 0;
    ArchiveHeader decoded = {};
    DecodeHead(head.data(), decoded);
    if (!IsAcceptedHead(decoded)) return 0;
    if (decoded.method == NonCompression) return SizeOf(path) - static_cast<int64_t>(headSize);
    if (head.size() < codedHeadSize) return 0;
    DecodeCountsAndSize(head.data() + headSize, decoded);
    return decoded.sourceSize > 0 ? decoded.sourceSize : 0;
}

using Operation = void (*)(FileName source, FileName destination);

// The locals that live across the long jump are set before setjmp and not
// changed after it, so they keep their values.
InProcessRun RunGuardedBody(void (*body)(void*), void* context)
{
    ResetCore();
    captured.clear();
    SetConsoleSink(Capture);
    SetConsoleTerminal(false);
    SetFatalHandler(ReturnFromFatal);
    InProcessRun result;
    if (setjmp(fatalReturn) == 0) {
        body(context);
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

struct NamedRun {
    Operation operation;
    FileName source;
    FileName destination;
};

InProcessRun Run(Operation operation, const std::string& source, const std::string& destination)
{
    NamedRun run{operation, MakeFileName(source.c_str()), MakeFileName(destination.c_str())};
    return RunGuardedBody(
        [](void* context) {
            const auto& r = *static_cast<NamedRun*>(context);
            r.operation(r.source, r.destination);
        },
        &run);
}

// An unpack run, unless the source claims more than the restore cap.
InProcessRun RunCapped(Operation unpack, const std::string& source, const std::string& destination)
{
    if (ClaimedRestore(source) > restoreCap) {
        InProcessRun refused;
        refused.refused = true;
        return refused;
    }
    return Run(unpack, source, destination);
}

} // namespace

const std::string& WorkDirectory()
{
    if (workDirectory.empty()) {
        // TMPDIR when it is set (fuzz/run.sh points it at a directory it
        // removes afterwards), else /tmp.
        const char* base = std::getenv("TMPDIR");
        if (base == nullptr || *base == '\0' || !IsWritableDirectory(base)) base = "/tmp";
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
    return RunCapped(Unpack, source, destination);
}

InProcessRun RunGuarded(void (*body)(void* context), void* context)
{
    return RunGuardedBody(body, context);
}

void SetRestoreCap(int64_t bytes)
{
    restoreCap = bytes;
}

InProcessRun RunPack(const std::string& source, const std::string& destination)
{
    return Run(Pack, source, destination);
}

InProcessRun RunUnpackPlain(const std::string& source, const std::string& destination)
{
    return RunCapped(UnpackPlain, source, destination);
}

InProcessRun RunPackPlain(const std::string& source, const std::string& destination)
{
    return Run(PackPlain, source, destination);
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
