/*
 * Prepares the settings for one injected fault, reads back the log of calls a run leaves, and
 * turns the return addresses in that log into functions and source lines. ReadCallLog attaches
 * each frame list to its call; SiteOf and CalledFrom look those frames up in the table that
 * LoadProgramSymbols builds from nm output and keeps in a static for later calls. SourcePositions
 * works without that table and asks addr2line. Addresses are looked up one byte lower throughout,
 * so that they fall inside the call instruction.
 */
#include "fault_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

// Exactly one of VEXLAN_FAULT_SHORT and VEXLAN_FAULT_ERRNO is set: with shortTransfer true,
// errnoValue is ignored.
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

// Two digits make one byte, so "410a" gives 'A' and a newline. An odd last digit is dropped.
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
    // A log that can't be opened ends this loop at once and gives an empty list.
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Call call;
        fields >> call.op;
        // A frames line has no call fields of its own; its hex offsets go to the call stored last,
        // and are dropped when there is none yet.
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
        // All eight numbers after the name must parse, or the line is left out.
        if (!fields) continue;
        call.counted = counted != 0;
        std::string rest;
        std::getline(fields, rest);
        // Only the one separating blank goes, so a path keeps blanks of its own.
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
    // This matters for EIO alone: from write it gives 160, from fstat 161. The other codes are the
    // same for each family.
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
    // The whole text must match, so extra output around the line fails too, and code and location
    // are then left untouched.
    if (!std::regex_match(text, match, line)) return false;
    *code = std::stoi(match[1].str());
    *location = match[2].str();
    return true;
}

// Lines of nm output: "address [size] type name".
static std::vector<std::vector<std::string>> NmLines(const std::string& arguments)
{
    std::vector<std::vector<std::string>> lines;
    // Bounded like every child of a test: a hung tool ends the run of it.
    std::string command = "timeout 60 nm " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    // A tool that can't be started looks like one that printed nothing; LoadProgramSymbols notices
    // through its loaded flag.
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

// Weak symbols count as well, since inline functions and template instances appear as W.
static bool IsCodeType(const std::string& type)
{
    return type == "t" || type == "T" || type == "W" || type == "w";
}

const ProgramSymbols& LoadProgramSymbols()
{
    static ProgramSymbols symbols;
    if (symbols.loaded) return symbols;

    // The program's own functions, and those of the file layer, from the
    // members of the dialogue's library and of the codec library.
    for (const char* library : {VEXLAN_CORE_LIBRARY, VEXLAN_ENGINE_LIBRARY}) {
        std::string member;
        for (const auto& words : NmLines(std::string("--defined-only ") + library)) {
            // For a library nm prints a heading such as "files.cpp.o:" before each member's
            // symbols; the names that follow belong to it.
            if (words.size() == 1 && words[0].back() == ':') {
                member = words[0].substr(0, words[0].size() - 1);
                continue;
            }
            if (words.size() != 3 || !IsCodeType(words[1])) continue;
            symbols.program.insert(words[2]);
            if (member == "files.cpp.o") symbols.platform.insert(words[2]);
        }
    }
    // The names above come from the two libraries alone; without this entry SiteOf would drop
    // frames in main.
    symbols.program.insert("main");

    for (const auto& words : NmLines(std::string("--defined-only -S ") + VEXLAN_BINARY)) {
        ProgramSymbols::Function function;
        // With -S a sized symbol has four words: "1200 40 T main" gives start 0x1200 and size
        // 0x40. One without a size has three and gets 0 for now.
        if (words.size() == 4 && IsCodeType(words[2])) {
            function = {std::stoull(words[0], nullptr, 16), std::stoull(words[1], nullptr, 16), words[3]};
        } else if (words.size() == 3 && IsCodeType(words[1])) {
            function = {std::stoull(words[0], nullptr, 16), 0, words[2]};
        } else {
            continue;
        }
        symbols.functions.push_back(function);
    }
    // FunctionAt's binary search and the size filling below both rely on this order.
    std::sort(symbols.functions.begin(), symbols.functions.end(),
              [](const auto& x, const auto& y) { return x.start < y.start; });
    for (size_t i = 0; i < symbols.functions.size(); ++i) {
        // A missing size becomes the distance to the next start: 0x1000 followed by 0x1040 gives
        // 0x40. The last function keeps 0 and so covers no address.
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
    // The address lies below the first function.
    if (after == symbols.functions.begin()) return nullptr;
    // Aliases share a start: take one whose range covers the address,
    // preferring a name of the program's own.
    const uint64_t start = (after - 1)->start;
    const ProgramSymbols::Function* found = nullptr;
    for (auto it = after; it != symbols.functions.begin() && (it - 1)->start == start;) {
        --it;
        // Past the end of this function, in a gap before the next one.
        if (address >= it->start + it->size) continue;
        if (found == nullptr || symbols.program.count(it->name) != 0) found = &*it;
    }
    return found;
}

// Walks from the innermost frame outward. For a file-layer function called by CreateDestination,
// called by main, function becomes CreateDestination and frames holds the addresses in
// CreateDestination and main.
SiteKey SiteOf(const ProgramSymbols& symbols, const std::vector<uint64_t>& frames)
{
    SiteKey site;
    bool inFileLayer = true;
    for (uint64_t frame : frames) {
        // A return address points behind its call; the call itself is one byte before.
        const ProgramSymbols::Function* f = FunctionAt(symbols, frame - 1);
        if (f == nullptr || symbols.program.count(f->name) == 0) continue; // a sanitizer's wrapper
        // Must stand before deferred is set below: pass is then taken from the next program frame
        // outward, where the counting pass was called, and not from the frame inside it.
        if (site.deferred && site.pass == 0) site.pass = frame;
        // The counting pass (both models in one) tests none of its calls;
        // the dialogue's procedure runs it, and asks the size before it.
        if (f->name.find("18MeasureForDialogue") != std::string::npos) site.deferred = true;
        // Skips only the leading run of file-layer frames; once a caller is found, later ones are
        // kept as part of the path.
        if (inFileLayer && symbols.platform.count(f->name) != 0) continue;
        if (inFileLayer) site.function = f->name;
        inFileLayer = false;
        site.frames.push_back(frame);
    }
    return site;
}

// Looks at every frame that resolves, including wrappers and file-layer functions that SiteOf
// leaves out. The length in a mangled name keeps longer names apart: "17CreateDestination" is not
// found in "23CreateDestinationFolder".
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
    // Batches of 400 addresses keep each command line to a bounded length.
    for (size_t from = 0; from < all.size(); from += 400) {
        std::string command = std::string("timeout 60 addr2line -i -a -e ") + VEXLAN_BINARY;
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
                // addr2line -a echoes the address it was asked for, so adding one restores the
                // caller's key: 0x1235 is asked as 0x1234 and stored under 0x1235.
                current = std::stoull(line, nullptr, 16) + 1;
                // Creates the entry even when no position follows, so an address without line
                // information maps to an empty vector.
                positions[current];
                continue;
            }
            // Cut so that one source line reads the same whichever of its code blocks the address
            // is in.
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
