#include "fault_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

const char* const farewell = "\r\n=== Thanks for trying ===\r\n";

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string FreshWorkDir(const std::string& name)
{
    std::string clean = name;
    for (char& c : clean) {
        if (c == '/' || c == ' ') c = '_';
    }
    std::string dir = std::string(FAULT_WORK_DIR) + "/work-" + clean + "-" + std::to_string(getpid());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::filesystem::create_directories(dir);
    return dir;
}

void RemoveTree(const std::string& path)
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                         << " were expected, first difference at offset " << at;
}

std::vector<std::string> FaultEnv(const std::string& family, long nth, int errnoValue, bool shortTransfer,
                                  const std::string& fds, const std::string& logPath)
{
    std::vector<std::string> env = {"VEXLAN_FAULT_OP=" + family, "VEXLAN_FAULT_NTH=" + std::to_string(nth),
                                    "VEXLAN_FAULT_FDS=" + fds, "VEXLAN_FAULT_LOG=" + logPath};
    if (shortTransfer) {
        env.push_back("VEXLAN_FAULT_SHORT=1");
    } else {
        env.push_back("VEXLAN_FAULT_ERRNO=" + std::to_string(errnoValue));
    }
    return env;
}

static std::vector<std::string> ChildEnvironment(const ProgramRun& run)
{
    std::vector<std::string> env;
    std::string asan;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        if (entry.rfind("VEXLAN_FAULT_", 0) == 0 || entry.rfind("LD_PRELOAD=", 0) == 0) continue;
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
            asan = entry.substr(13);
            continue;
        }
        env.push_back(entry);
    }
    if (run.preload) {
        env.push_back(std::string("LD_PRELOAD=") + FAULT_LIBRARY);
        // A sanitized program checks that its runtime comes first; here the
        // interposer must, and the runtime still finds the real calls behind it.
        asan += asan.empty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
    }
    if (!asan.empty()) env.push_back("ASAN_OPTIONS=" + asan);
    for (const std::string& extra : run.env) env.push_back(extra);
    return env;
}

int StartVexlan(const std::string& dir, int inFd, int outFd, const ProgramRun& run)
{
    std::vector<std::string> env = ChildEnvironment(run);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(VEXLAN_BINARY), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        if (dup2(inFd, 0) < 0 || dup2(outFd, 1) < 0 || chdir(dir.c_str()) != 0) _exit(120);
        if (inFd > 1) close(inFd);
        if (outFd > 1) close(outFd);
        execve(argv[0], argv, envp.data());
        _exit(121);
    }
    return pid;
}

ProgramResult WaitVexlan(int pid, double timeoutSeconds)
{
    ProgramResult result;
    if (pid < 0) return result;
    // Polls with a short nap: a run takes milliseconds, and a hang must end.
    struct timespec begin;
    clock_gettime(CLOCK_MONOTONIC, &begin);
    long napNs = 20000;
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        double elapsed = double(now.tv_sec - begin.tv_sec) + double(now.tv_nsec - begin.tv_nsec) / 1e9;
        if (elapsed > timeoutSeconds) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            result.timedOut = true;
            break;
        }
        struct timespec nap = {0, napNs};
        nanosleep(&nap, nullptr);
        napNs = std::min(napNs * 2, 2000000L);
    }
    result.exited = WIFEXITED(status);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
    return result;
}

static double Now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

bool CanSeeSystemCalls()
{
    std::ifstream in("/proc/self/syscall");
    long number = -1;
    return static_cast<bool>(in >> number);
}

bool WaitUntilInSystemCall(int pid, const std::vector<long>& calls, long firstArgument, double seconds)
{
    if (!CanSeeSystemCalls()) return false;
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    const double end = Now() + seconds;
    while (Now() < end) {
        std::ifstream in(path);
        long number = -1;
        std::string first;
        if (in >> number >> first && std::find(calls.begin(), calls.end(), number) != calls.end() &&
            (firstArgument == -1 || std::strtol(first.c_str(), nullptr, 16) == firstArgument)) {
            return true;
        }
        struct timespec nap = {0, 2000000};
        nanosleep(&nap, nullptr);
    }
    return false;
}

std::string ReadToEnd(int fd, double seconds)
{
    std::string out;
    const double end = Now() + seconds;
    while (Now() < end) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

ProgramResult RunVexlan(const std::string& dir, const ProgramRun& run)
{
    const std::string inputPath = dir + "/.stdin";
    const std::string capture = dir + "/.stdout";
    WriteAll(inputPath, run.input);
    const bool capturing = run.stdoutPath.empty();
    int in = open(inputPath.c_str(), O_RDONLY | O_CLOEXEC);
    int out = capturing ? open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                        : open(run.stdoutPath.c_str(), O_WRONLY | O_CLOEXEC);
    int pid = (in >= 0 && out >= 0) ? StartVexlan(dir, in, out, run) : -1;
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    ProgramResult result = WaitVexlan(pid, run.timeoutSeconds);
    if (capturing) result.output = ReadAll(capture);
    return result;
}

ProgramRun PlainRun(const std::string& input, const std::string& stdoutPath)
{
    ProgramRun run;
    run.input = input;
    run.stdoutPath = stdoutPath;
    return run;
}

ProgramRun FaultRun(const std::string& input, const std::string& stdoutPath,
                    const std::vector<std::string>& env)
{
    ProgramRun run = PlainRun(input, stdoutPath);
    run.env = env;
    run.preload = true;
    run.timeoutSeconds = 10;
    return run;
}

static std::string FromHex(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::vector<Call> ReadCallLog(const std::string& path)
{
    std::vector<Call> calls;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Call call;
        fields >> call.op;
        if (call.op == "frames") {
            std::string offset;
            while (fields >> offset) {
                if (!calls.empty()) calls.back().frames.push_back(std::stoull(offset, nullptr, 16));
            }
            continue;
        }
        int counted = 0;
        fields >> counted >> call.index >> call.fd >> call.a >> call.b >> call.result >> call.error >>
            call.injected;
        if (!fields) continue;
        call.counted = counted != 0;
        std::string rest;
        std::getline(fields, rest);
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        if (call.op == "open") {
            call.path = rest;
        } else if (call.op == "write") {
            call.written = FromHex(rest);
        }
        calls.push_back(call);
    }
    return calls;
}

std::string ConsoleBytesBefore(const std::vector<Call>& calls, size_t end)
{
    std::string bytes;
    for (size_t i = 0; i < end && i < calls.size(); ++i) {
        if (calls[i].op == "write" && calls[i].fd == 1) bytes += calls[i].written;
    }
    return bytes;
}

int ExpectedCode(int errnoValue, const std::string& family)
{
    const bool changes = family == "write" || family == "ftruncate" || family == "close";
    switch (errnoValue) {
    case ENOENT: return 2;
    case ENOTDIR:
    case ENAMETOOLONG: return 3;
    case EMFILE:
    case ENFILE: return 4;
    case EACCES:
    case EPERM:
    case EISDIR: return 5;
    case EBADF: return 6;
    case ENOSPC:
    case EFBIG:
    case EDQUOT: return 101;
    case EROFS: return 150;
    case EIO: return changes ? 160 : 161;
    default: return 162;
    }
}

bool ParseFatalLine(const std::string& text, int* code, std::string* location)
{
    static const std::regex line("Runtime error ([0-9]{3}) at ([0-9A-F]{4}:[0-9A-F]{4})\\.\r\n");
    std::smatch match;
    if (!std::regex_match(text, match, line)) return false;
    *code = std::stoi(match[1].str());
    *location = match[2].str();
    return true;
}

// Lines of nm output: "address [size] type name".
static std::vector<std::vector<std::string>> NmLines(const std::string& arguments)
{
    std::vector<std::vector<std::string>> lines;
    std::string command = "nm " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return lines;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::istringstream fields(buffer);
        std::vector<std::string> words;
        std::string word;
        while (fields >> word) words.push_back(word);
        lines.push_back(words);
    }
    pclose(pipe);
    return lines;
}

static bool IsCodeType(const std::string& type)
{
    return type == "t" || type == "T" || type == "W" || type == "w";
}

const ProgramSymbols& LoadProgramSymbols()
{
    static ProgramSymbols symbols;
    if (symbols.loaded) return symbols;

    // The program's own functions, and those of the file layer, from the
    // members of the core library.
    std::string member;
    for (const auto& words : NmLines(std::string("--defined-only ") + VEXLAN_CORE_LIBRARY)) {
        if (words.size() == 1 && words[0].back() == ':') {
            member = words[0].substr(0, words[0].size() - 1);
            continue;
        }
        if (words.size() != 3 || !IsCodeType(words[1])) continue;
        symbols.program.insert(words[2]);
        if (member == "files.cpp.o") symbols.platform.insert(words[2]);
    }
    symbols.program.insert("main");

    for (const auto& words : NmLines(std::string("--defined-only -S ") + VEXLAN_BINARY)) {
        ProgramSymbols::Function function;
        if (words.size() == 4 && IsCodeType(words[2])) {
            function = {std::stoull(words[0], nullptr, 16), std::stoull(words[1], nullptr, 16), words[3]};
        } else if (words.size() == 3 && IsCodeType(words[1])) {
            function = {std::stoull(words[0], nullptr, 16), 0, words[2]};
        } else {
            continue;
        }
        symbols.functions.push_back(function);
    }
    std::sort(symbols.functions.begin(), symbols.functions.end(),
              [](const auto& x, const auto& y) { return x.start < y.start; });
    for (size_t i = 0; i < symbols.functions.size(); ++i) {
        if (symbols.functions[i].size == 0 && i + 1 < symbols.functions.size()) {
            symbols.functions[i].size = symbols.functions[i + 1].start - symbols.functions[i].start;
        }
    }
    symbols.loaded = !symbols.platform.empty() && !symbols.functions.empty();
    return symbols;
}

static const ProgramSymbols::Function* FunctionAt(const ProgramSymbols& symbols, uint64_t address)
{
    auto after = std::upper_bound(symbols.functions.begin(), symbols.functions.end(), address,
                                  [](uint64_t a, const auto& f) { return a < f.start; });
    if (after == symbols.functions.begin()) return nullptr;
    // Aliases share a start: take one whose range covers the address,
    // preferring a name of the program's own.
    const uint64_t start = (after - 1)->start;
    const ProgramSymbols::Function* found = nullptr;
    for (auto it = after; it != symbols.functions.begin() && (it - 1)->start == start;) {
        --it;
        if (address >= it->start + it->size) continue;
        if (found == nullptr || symbols.program.count(it->name) != 0) found = &*it;
    }
    return found;
}

SiteKey SiteOf(const ProgramSymbols& symbols, const std::vector<uint64_t>& frames)
{
    SiteKey site;
    bool inFileLayer = true;
    for (uint64_t frame : frames) {
        // A return address points behind its call; the call itself is one byte before.
        const ProgramSymbols::Function* f = FunctionAt(symbols, frame - 1);
        if (f == nullptr || symbols.program.count(f->name) == 0) continue; // a sanitizer's wrapper
        if (site.deferred && site.pass == 0) site.pass = frame;
        // The counting pass (both models in one) tests none of its calls.
        if (f->name.find("13MeasureSource") != std::string::npos) site.deferred = true;
        if (inFileLayer && symbols.platform.count(f->name) != 0) continue;
        if (inFileLayer) site.function = f->name;
        inFileLayer = false;
        site.frames.push_back(frame);
    }
    return site;
}

bool CalledFrom(const ProgramSymbols& symbols, const std::vector<uint64_t>& frames, const std::string& part)
{
    for (uint64_t frame : frames) {
        const ProgramSymbols::Function* f = FunctionAt(symbols, frame - 1);
        if (f != nullptr && f->name.find(part) != std::string::npos) return true;
    }
    return false;
}

std::map<uint64_t, std::vector<std::string>> SourcePositions(const std::set<uint64_t>& returnAddresses)
{
    std::map<uint64_t, std::vector<std::string>> positions;
    std::vector<uint64_t> all(returnAddresses.begin(), returnAddresses.end());
    for (size_t from = 0; from < all.size(); from += 400) {
        std::string command = std::string("addr2line -i -a -e ") + VEXLAN_BINARY;
        char text[24];
        for (size_t i = from; i < all.size() && i < from + 400; ++i) {
            std::snprintf(text, sizeof text, " 0x%llx", static_cast<unsigned long long>(all[i] - 1));
            command += text;
        }
        FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
        if (pipe == nullptr) continue;
        char buffer[4096];
        uint64_t current = 0;
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            std::string line = buffer;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            if (line.rfind("0x", 0) == 0) {
                current = std::stoull(line, nullptr, 16) + 1;
                positions[current];
                continue;
            }
            size_t extra = line.find(" (discriminator");
            if (extra != std::string::npos) line.erase(extra);
            if (line.rfind("??", 0) == 0 || line.size() < 3 || line.compare(line.size() - 2, 2, ":?") == 0 ||
                line.compare(line.size() - 2, 2, ":0") == 0) {
                continue;
            }
            positions[current].push_back(line);
        }
        pclose(pipe);
    }
    return positions;
}

static uint32_t NextRandom(uint32_t& state)
{
    // xorshift32: a fixed start value gives the same bytes on every machine.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

std::string TextBytes(size_t n, uint32_t start)
{
    static const char letters[] = "eeeeeeeetttttaaaaoooiiinnnsssrrhhldcumwfgypbvk      \n";
    std::string bytes(n, ' ');
    uint32_t state = start | 1;
    for (size_t i = 0; i < n; ++i) bytes[i] = letters[NextRandom(state) % (sizeof letters - 1)];
    return bytes;
}

std::string WalkBytes(size_t n, uint32_t start)
{
    std::string bytes(n, '\0');
    uint32_t state = start | 1;
    uint8_t value = 0;
    for (size_t i = 0; i < n; ++i) {
        value = static_cast<uint8_t>(value + NextRandom(state) % 5 - 2);
        bytes[i] = static_cast<char>(value);
    }
    return bytes;
}

std::string NoiseBytes(size_t n, uint32_t start)
{
    std::string bytes(n, '\0');
    uint32_t state = start | 1;
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(NextRandom(state) >> 24);
    return bytes;
}

std::string Answers(char operation, const std::string& source, const std::string& destination)
{
    return std::string(1, operation) + "\n" + source + "\n" + destination + "\n";
}
