// The dialogue, byte for byte, through a pipe.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "dialogue_text.h"
#include "program_runner.h"
#include "test_files.h"

namespace {

// The packer's report for a missing source: the dialogue goes on to its end.
std::string CantOpen(const std::string& source, const std::string& destination)
{
    // Both names stand before the error, so the source is tried only after both questions were
    // answered.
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
    // Only the first character decides and the rest of its line is dropped: otherwise "zebra"
    // would leave "ebra" as the source name. 0xFA is 'z' (0x7A) with the top bit set and must not
    // pass for it. In the last case CR LF has to count as one line end, or the LF after "z" would
    // give an empty source name.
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
        std::string dir = FreshWorkDir("dialogue");
        ProgramResult run = RunVexlan(dir, PlainRun(c.input));
        std::string questions;
        // Piped answers are not echoed, so repeated questions follow each other directly in the
        // output.
        for (int i = 0; i < c.questions; ++i) questions += question;
        std::string report = c.packs ? CantOpen("missing", "out")
                                     : Lines({"Unpacking...", "Source      : missing", "Destination : out",
                                              "Error : can't open missing !"});
        EXPECT_EQ(run.output, banner + questions + names + report + farewell) << c.name;
        // A source that can't be opened is reported in the text only; the status stays 0, unlike
        // the missing operation, which gives 1.
        EXPECT_EQ(run.status, 0) << c.name;
        EXPECT_FALSE(Exists(dir + "/out")) << c.name;
    }
}

TEST(Dialogue, NamesArePassedAsTypedAndCutAt255Characters)
{
    std::string dir = FreshWorkDir("names");
    std::string longName(300, 'n');
    // The spaces around the first name must survive. The second name has 300 characters, of which
    // 255 are kept, and the line after it is never asked for.
    ProgramResult run = RunVexlan(dir, PlainRun("z\n  Mixed Case.TXT \n" + longName + "\nignored\n"));
    EXPECT_EQ(run.output,
              banner + question + names + CantOpen("  Mixed Case.TXT ", std::string(255, 'n')) + farewell);

    // The next question reads the line after the long one.
    dir = FreshWorkDir("names-next");
    // The 45 characters beyond the cut must be discarded with their line; left in the input, they
    // would become the destination instead of "out".
    run = RunVexlan(dir, PlainRun("z\n" + longName + "\nout\n"));
    EXPECT_EQ(run.output, banner + question + names + CantOpen(std::string(255, 'n'), "out") + farewell);
}

TEST(Dialogue, EndOfInputBeforeAnAnswerEndsWithAMessage)
{
    for (const std::string input : {"", "x\n", "\n\n"}) {
        std::string dir = FreshWorkDir("eof");
        ProgramResult run = RunVexlan(dir, PlainRun(input));
        // One question for each rejected line and one more that meets the end of input: "" gives
        // 1, "x\n" gives 2, "\n\n" gives 3.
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
    std::string dir = FreshWorkDir("eof-names");
    ProgramResult run = RunVexlan(dir, PlainRun("z\n"));
    // Once an operation is chosen, the end of input is no error of its own: both names are empty
    // and the run takes the usual path of a missing source.
    EXPECT_EQ(run.output, banner + question + names + CantOpen("", "") + farewell);
    EXPECT_EQ(run.status, 0);
}

} // namespace

namespace {

// A break that the caller ignores (a background job) stays ignored: the
// program goes on and ends at the end of its input.
TEST(Dialogue, IgnoredBreakStaysIgnored)
{
    std::string dir = FreshWorkDir("ignored-break");
    int feed[2];
    // Close-on-exec keeps the program from inheriting the write end feed[1]. If it held that end
    // itself, it would never see the end of its input.
    ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
    int out = open((dir + "/.stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    // The program inherits the ignored break across its start.
    struct sigaction ignore = {};
    struct sigaction before = {};
    ignore.sa_handler = SIG_IGN;
    // An ignored signal stays ignored across exec, while a handler would be reset to the default,
    // so SIG_IGN must be in place before the start. The old action is restored right after it, so
    // the test process ignores the break only briefly.
    sigaction(SIGINT, &ignore, &before);
    int pid = StartVexlan(dir, feed[0], out, PlainRun(""));
    sigaction(SIGINT, &before, nullptr);
    // With this copy of the read end closed, the later write can succeed only while the program
    // still holds its own.
    close(feed[0]);
    close(out);
    ASSERT_GT(pid, 0);
    usleep(200000); // the program waits at its first question
    kill(pid, SIGINT);
    usleep(100000);
    // The break alone leaves no trace in the output. A rejected answer sent after it draws a
    // second question, which shows that the program is still reading; closing the pipe then ends
    // the run.
    ASSERT_EQ(write(feed[1], "x\n", 2), 2);
    close(feed[1]);
    ProgramResult result = WaitVexlan(pid, 20);
    EXPECT_FALSE(result.timedOut);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(ReadAll(dir + "/.stdout"),
              banner + question + question + "\r\n" + Lines({"Error : end of input, no operation chosen !"}));
}

} // namespace
