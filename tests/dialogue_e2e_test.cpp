// The dialogue, byte for byte, through a pipe.
#include <gtest/gtest.h>

#include <csignal>

#include "program_runner.h"

namespace {

// The packer's report for a missing source: the dialogue goes on to its end.
std::string CantOpen(const std::string& source, const std::string& destination)
{
    return Lines({"Packing...", "Source      : " + source, "Destination : " + destination,
                  "Error : can't open " + source + " !"});
}

TEST(Dialogue, AsksUntilTheFirstCharacterIsZOrU)
{
    struct Case {
        const char* name;
        std::string input;
        int questions; // how often the operation question is written
        bool packs;
    };
    const std::vector<Case> cases = {
        {"zebra packs", "zebra\nmissing\nout\n", 1, true},
        {"x then z", "x\nz\nmissing\nout\n", 2, true},
        {"space before z is rejected", " z\nZ\nmissing\nout\n", 2, true},
        {"empty line is rejected", "\nz\nmissing\nout\n", 2, true},
        {"code above 127 is not upper-cased", "\xFAz\nz\nmissing\nout\n", 2, true},
        {"u unpacks", "u\nmissing\nout\n", 1, false},
        {"U unpacks", "q\nU\nmissing\nout\n", 2, false},
        {"CR and CR LF end lines too", "x\rz\r\nmissing\rout\r\n", 2, true},
    };
    for (const Case& c : cases) {
        std::string dir = FreshDirectory("dialogue");
        RunResult run = RunProgram(dir, c.input);
        std::string questions;
        for (int i = 0; i < c.questions; ++i) questions += question;
        std::string report = c.packs ? CantOpen("missing", "out")
                                     : Lines({"Unpacking...", "Source      : missing", "Destination : out",
                                              "Error : can't open missing !"});
        EXPECT_EQ(run.output, banner + questions + names + report + farewell) << c.name;
        EXPECT_EQ(run.status, 0) << c.name;
        EXPECT_FALSE(FileExists(dir + "/out")) << c.name;
    }
}

TEST(Dialogue, NamesArePassedAsTypedAndCutAt255Characters)
{
    std::string dir = FreshDirectory("names");
    std::string longName(300, 'n');
    RunResult run = RunProgram(dir, "z\n  Mixed Case.TXT \n" + longName + "\nignored\n");
    EXPECT_EQ(run.output,
              banner + question + names + CantOpen("  Mixed Case.TXT ", std::string(255, 'n')) + farewell);

    // The next question reads the line after the long one.
    dir = FreshDirectory("names-next");
    run = RunProgram(dir, "z\n" + longName + "\nout\n");
    EXPECT_EQ(run.output, banner + question + names + CantOpen(std::string(255, 'n'), "out") + farewell);
}

TEST(Dialogue, EndOfInputBeforeAnAnswerEndsWithAMessage)
{
    for (const std::string input : {"", "x\n", "\n\n"}) {
        std::string dir = FreshDirectory("eof");
        RunResult run = RunProgram(dir, input);
        size_t asked = input.empty() ? 1 : input == "x\n" ? 2 : 3;
        std::string questions;
        for (size_t i = 0; i < asked; ++i) questions += question;
        EXPECT_EQ(run.output,
                  banner + questions + "\r\n" + Lines({"Error : end of input, no operation chosen !"}));
        EXPECT_EQ(run.status, 1);
    }
}

TEST(Dialogue, EndOfInputAtTheNamesGivesEmptyNames)
{
    std::string dir = FreshDirectory("eof-names");
    RunResult run = RunProgram(dir, "z\n");
    EXPECT_EQ(run.output, banner + question + names + CantOpen("", "") + farewell);
    EXPECT_EQ(run.status, 0);
}

} // namespace

namespace {

// A break that the caller ignores (a background job) stays ignored: the
// program goes on and ends at the end of its input.
TEST(Dialogue, IgnoredBreakStaysIgnored)
{
    std::string dir = FreshDirectory("ignored-break");
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGINT, SIG_IGN);
        dup2(feed[0], 0);
        close(feed[1]);
        int out = open((dir + "/.stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        execl(VEXLAN_BINARY, VEXLAN_BINARY, static_cast<char*>(nullptr));
        _exit(121);
    }
    close(feed[0]);
    usleep(200000); // the program waits at its first question
    kill(pid, SIGINT);
    usleep(100000);
    ASSERT_EQ(write(feed[1], "x\n", 2), 2);
    close(feed[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(ReadFileBytes(dir + "/.stdout"),
              banner + question + question + "\r\n" + Lines({"Error : end of input, no operation chosen !"}));
}

} // namespace
