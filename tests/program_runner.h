// Runs the built program with the given standard input in a directory of its
// own and returns its complete standard output and exit status.
#pragma once

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

struct RunResult {
    std::string output;
    int status = -1; // exit status, or 128 + signal
};

inline std::string ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool FileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Removes the working directories of this process when it ends.
struct DirectoryCleanup {
    std::vector<std::string> made;
    ~DirectoryCleanup()
    {
        for (const std::string& dir : made) {
            std::string command = "rm -rf '" + dir + "'";
            if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
        }
    }
};
inline DirectoryCleanup directoryCleanup;

// A fresh, empty working directory below the current one (the test binary's
// own when run by CTest), removed when the test process ends.
inline std::string FreshDirectory(const std::string& name)
{
    std::string dir = "e2e-" + name + "-" + std::to_string(getpid());
    std::string command = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
    if (std::system(command.c_str()) != 0) return "";
    bool known = false;
    for (const std::string& made : directoryCleanup.made) known = known || made == dir;
    if (!known) directoryCleanup.made.push_back(dir);
    return dir;
}

// Runs the program in dir with input on standard input (a file, so the
// program sees its end). stdoutPath, when given, replaces the capture file
// (for /dev/full, say). prefix runs the program through another command
// (setpriv, for example).
inline RunResult RunProgram(const std::string& dir, const std::string& input,
                            const std::string& stdoutPath = "", const std::vector<std::string>& prefix = {})
{
    RunResult result;
    WriteFileBytes(dir + "/.stdin", input);
    std::string capture = stdoutPath.empty() ? dir + "/.stdout" : stdoutPath;
    pid_t pid = fork();
    if (pid == 0) {
        int in = open((dir + "/.stdin").c_str(), O_RDONLY);
        int out = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || chdir(dir.c_str()) != 0) _exit(120);
        dup2(in, 0);
        dup2(out, 1);
        std::vector<char*> argv;
        for (const std::string& p : prefix) argv.push_back(const_cast<char*>(p.c_str()));
        argv.push_back(const_cast<char*>(VEXLAN_BINARY));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(121);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (stdoutPath.empty()) result.output = ReadFileBytes(capture);
    return result;
}

// The console lines the program writes, CR LF after each.
inline std::string Lines(std::initializer_list<std::string> lines)
{
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

inline const std::string banner = "\r\n=== Vexlan compressor ===\r\n\r\n";
inline const std::string question = "Zip or Unzip (Z/U) ? ";
inline const std::string names = "Source file ? Destination file ? \r\n";
inline const std::string farewell = "\r\n=== Thanks for trying ===\r\n";

// The gauge as redirected output holds it: the start, then one redraw per
// block with the given filled cells; no line end.
inline std::string Gauge(std::initializer_list<int> filledAfterEachBlock)
{
    std::string text = "Working [          ]";
    for (int filled : filledAfterEachBlock) {
        text += std::string(12, '\b') + "[";
        for (int i = 1; i <= 10; ++i) text += i <= filled ? '\xFE' : ' ';
        text += "]";
    }
    return text;
}
