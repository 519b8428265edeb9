// The console named as the destination: the file that standard output or
// standard input is, under its own name, through /dev/stdout or /dev/stdin,
// or through a hard link. Writing there would mix the archive with the
// console text (or destroy the answers), so it is refused like the source
// itself: "can't create", and that file keeps exactly what it had.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "hostile_support.h"

namespace {

constexpr double runBound = 20;

enum class Output { File, Pipe };

struct Case {
    const char* what;
    char operation;
    const char* destination;
    Output output; // standard output: the file console.txt, or a pipe
    bool hardLink; // destination is a hard link made to console.txt
};

const Case cases[] = {
    {"pack into the file standard output writes", 'z', "console.txt", Output::File, false},
    {"unpack into the file standard output writes", 'u', "console.txt", Output::File, false},
    {"pack into /dev/stdout, a file", 'z', "/dev/stdout", Output::File, false},
    {"pack into /dev/stdout, a pipe", 'z', "/dev/stdout", Output::Pipe, false},
    {"unpack into /dev/stdout, a pipe", 'u', "/dev/stdout", Output::Pipe, false},
    {"pack into a hard link of standard output's file", 'z', "link.txt", Output::File, true},
    {"pack into the file of the answers", 'z', "answers.txt", Output::Pipe, false},
    {"unpack into /dev/stdin", 'u', "/dev/stdin", Output::File, false},
};

TEST(ConsoleDestination, StandardOutputOrInputAsDestinationIsRefused)
{
    const std::string dir = FreshWorkDir("console-destination");
    const std::string data = TextBytes(30000, 0x4321);
    WriteAll(dir + "/data.bin", data);
    ASSERT_EQ(RunVexlan(dir, PlainRun(Answers('z', "data.bin", "data.vx"))).status, 0);
    const std::string archive = ReadAll(dir + "/data.vx");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool packing = c.operation == 'z';
        const std::string source = packing ? "data.bin" : "data.vx";
        const std::string answers = Answers(c.operation, source, c.destination);
        WriteAll(dir + "/answers.txt", answers);
        std::remove((dir + "/console.txt").c_str());
        std::remove((dir + "/link.txt").c_str());
        int in = open((dir + "/answers.txt").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(in, 0);
        int pipeEnds[2] = {-1, -1};
        int out = -1;
        if (c.output == Output::File) {
            // As a shell's "> console.txt" opens it.
            out = open((dir + "/console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (c.hardLink) {
                ASSERT_EQ(link((dir + "/console.txt").c_str(), (dir + "/link.txt").c_str()), 0);
            }
        } else {
            ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
            out = pipeEnds[1];
        }
        ASSERT_GE(out, 0);
        int pid = StartVexlan(dir, in, out, PlainRun(""));
        close(in);
        close(out);
        std::string shown = c.output == Output::Pipe ? ReadToEnd(pipeEnds[0], runBound) : "";
        ProgramResult result = WaitVexlan(pid, runBound);
        if (c.output == Output::Pipe) close(pipeEnds[0]);
        if (c.output == Output::File) shown = ReadAll(dir + "/console.txt");

        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 0);
        const std::string refusal = "Error : can't create " + std::string(c.destination) + " !\r\n";
        EXPECT_EQ(shown,
                  WholeOutput(c.operation, source, c.destination, (packing ? TryingLines() : "") + refusal))
            << "the console holds other bytes than the console text";
        EXPECT_TRUE(SameBytes(ReadAll(dir + "/answers.txt"), answers)) << "the answers changed";
        EXPECT_TRUE(SameBytes(ReadAll(dir + "/" + source), packing ? data : archive)) << "the source changed";
    }
    RemoveTree(dir);
}

} // namespace
