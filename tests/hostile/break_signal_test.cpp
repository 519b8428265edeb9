// The signals that end a run: Ctrl-C (SIGINT), SIGTERM and SIGHUP. Each
// writes out the console output gathered so far and ends the run with no
// message, with status 255 for SIGINT and 128 + the signal's number for the
// others. A signal the program was started with ignored (nohup) stays
// ignored. The break hook runs inside the handler, before the output.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "hostile_support.h"
#include "platform/console.h"

namespace {

struct Ending {
    int number;
    const char* name;
    int status;
};

const Ending breakSignals[] = {
    {SIGINT, "SIGINT", 255},
    {SIGTERM, "SIGTERM", 128 + SIGTERM},
    {SIGHUP, "SIGHUP", 128 + SIGHUP},
};

// A signal that this test process ignores is ignored by the program it
// starts too, by design; such a row cannot be run here.
bool IgnoredHere(int number)
{
    struct sigaction current;
    return sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

enum class Output { Pipe, File };

// Standard input a pipe kept open and standard output gathered, into a pipe
// or a file (a run logged to a file): the signal comes once the program waits
// for the source name.
TEST(BreakSignal, AtAQuestionTheGatheredOutputIsWrittenOut)
{
    if (!CanSeeSystemCalls()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
    const std::string shownBefore =
        "\r\n=== Vexlan compressor ===\r\n\r\nZip or Unzip (Z/U) ? Source file ? ";
    for (const Ending& s : breakSignals) {
        for (Output kind : {Output::Pipe, Output::File}) {
            SCOPED_TRACE(std::string(s.name) +
                         (kind == Output::Pipe ? ", output to a pipe" : ", output to a file"));
            if (IgnoredHere(s.number)) {
                ADD_FAILURE() << s.name
                              << " is ignored by this test process; run the tests without it ignored";
                continue;
            }
            const std::string dir = FreshWorkDir("break-question");
            int input[2];
            ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
            int output[2] = {-1, -1};
            if (kind == Output::Pipe) {
                ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
            } else {
                output[1] = open((dir + "/log.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                ASSERT_GE(output[1], 0);
            }
            int pid = StartVexlan(dir, input[0], output[1], PlainRun(""));
            close(input[0]);
            close(output[1]);
            ASSERT_GT(pid, 0);
            ASSERT_EQ(write(input[1], "z\n", 2), 2);
            EXPECT_TRUE(WaitUntilInSystemCall(pid, {SYS_read}, 0, 10))
                << "the program never waited for input";
            kill(pid, s.number);
            std::string shown = kind == Output::Pipe ? ReadToEnd(output[0], 10) : "";
            ProgramResult result = WaitVexlan(pid, 10);
            close(input[1]);
            if (kind == Output::Pipe) close(output[0]);
            if (kind == Output::File) shown = ReadAll(dir + "/log.txt");

            EXPECT_FALSE(result.timedOut);
            EXPECT_TRUE(result.exited) << "ended by signal " << result.status;
            EXPECT_EQ(result.status, s.status);
            EXPECT_EQ(shown, shownBefore) << "the console text gathered before the signal is lost";
            RemoveTree(dir);
        }
    }
}

// A pack logged to a file, ended while it works: the log holds the complete
// gauge redraws of the blocks written, not only what filled whole buffers.
// The source is stored, so every block reaches the archive before its
// redraw; the archive is written in large blocks, so the redraws may lag by
// one large block (at most 1 MiB here), never run ahead.
TEST(BreakSignal, WhileWorkingTheLogHoldsEveryRedrawSoFar)
{
    const std::string dir = FreshWorkDir("break-working");
    const std::string data = NoiseBytes(20000000, 0x2121);
    WriteAll(dir + "/big.bin", data);
    const std::string answers = Answers('z', "big.bin", "big.vx");
    ProgramRun goodRun = PlainRun(answers);
    goodRun.timeoutSeconds = 120;
    ProgramResult good = RunVexlan(dir, goodRun);
    ASSERT_EQ(good.status, 0);
    ASSERT_NE(good.output.find("Using non-compression method..."), std::string::npos);
    const std::string archive = ReadAll(dir + "/big.vx");

    for (const Ending& s : breakSignals) {
        SCOPED_TRACE(s.name);
        if (IgnoredHere(s.number)) {
            ADD_FAILURE() << s.name << " is ignored by this test process; run the tests without it ignored";
            continue;
        }
        std::remove((dir + "/big.vx").c_str());
        WriteAll(dir + "/answers.txt", answers);
        int in = open((dir + "/answers.txt").c_str(), O_RDONLY | O_CLOEXEC);
        int out = open((dir + "/log.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int pid = StartVexlan(dir, in, out, PlainRun(""));
        close(in);
        close(out);
        ASSERT_GT(pid, 0);
        // The first gathered buffer is out: the run is in its coding loop.
        struct stat st = {};
        for (int i = 0; i < 60000 && (stat((dir + "/log.txt").c_str(), &st) != 0 || st.st_size == 0); ++i) {
            struct timespec nap = {0, 1000000};
            nanosleep(&nap, nullptr);
        }
        EXPECT_GT(st.st_size, 0) << "nothing was logged";
        kill(pid, s.number);
        ProgramResult result = WaitVexlan(pid, 60);
        const std::string shown = ReadAll(dir + "/log.txt");

        EXPECT_FALSE(result.timedOut);
        EXPECT_TRUE(result.exited) << "ended by signal " << result.status;
        EXPECT_EQ(result.status, s.status);
        EXPECT_LT(shown.size(), good.output.size()) << "the run was not interrupted";
        EXPECT_TRUE(good.output.compare(0, shown.size(), shown) == 0)
            << "the log is not a prefix of the good one";
        const std::string kept = ReadAll(dir + "/big.vx");
        EXPECT_TRUE(SameBytes(kept, archive.substr(0, kept.size())));
        const size_t blocks = kept.size() < 6 ? 0 : (kept.size() - 6) / 10000;
        const size_t redraws = Redraws(shown);
        EXPECT_LE(redraws, blocks + 1)
            << redraws << " gauge redraws logged for " << blocks << " blocks written";
        EXPECT_LE(blocks, redraws + 1 + (1 << 20) / 10000)
            << redraws << " gauge redraws logged for " << blocks << " blocks written: output was lost";
    }
    RemoveTree(dir);
}

// Started with SIGHUP ignored, as under nohup: a hangup changes nothing, and
// the run ends as its input makes it end.
TEST(BreakSignal, HangupIgnoredAtStartStaysIgnored)
{
    if (!CanSeeSystemCalls()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
    const std::string dir = FreshWorkDir("break-nohup");
    int input[2];
    int output[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &previous), 0);
    int pid = StartVexlan(dir, input[0], output[1], PlainRun(""));
    sigaction(SIGHUP, &previous, nullptr);
    close(input[0]);
    close(output[1]);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(WaitUntilInSystemCall(pid, {SYS_read}, 0, 10)) << "the program never waited for input";
    kill(pid, SIGHUP);
    // A handler would end the run as soon as its read returns; ignored, the
    // signal is gone, and the end of input ends the dialogue.
    close(input[1]);
    const std::string shown = ReadToEnd(output[0], 10);
    ProgramResult result = WaitVexlan(pid, 10);
    close(output[0]);
    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(result.exited) << "ended by signal " << result.status;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(shown, "\r\n=== Vexlan compressor ===\r\n\r\nZip or Unzip (Z/U) ? \r\n"
                     "Error : end of input, no operation chosen !\r\n");
    RemoveTree(dir);
}

// The break hook, in a child of this test that runs the console itself.
char hookRemoves[4096];

void TestHook()
{
    // Async-signal-safe only, as the hook's contract asks.
    const char marker[] = "hook ";
    if (write(STDOUT_FILENO, marker, sizeof marker - 1) < 0) return;
    unlink(hookRemoves);
}

// Runs in the child: the console on pipe, output gathered, then signal.
[[noreturn]] void ChildBreaks(int pipeEnd, int number, bool withHook)
{
    if (dup2(pipeEnd, STDOUT_FILENO) < 0) _exit(120);
    // The child decides its dispositions itself, whatever this process ignores.
    for (const Ending& s : breakSignals) std::signal(s.number, SIG_DFL);
    ConsoleInit();
    if (withHook) SetBreakHook(TestHook);
    ConsoleText("gathered text");
    raise(number);
    _exit(121); // the handler did not end the process
}

TEST(BreakSignal, HookRunsBeforeTheOutputIsWrittenOut)
{
    const std::string dir = FreshWorkDir("break-hook");
    for (const Ending& s : breakSignals) {
        for (bool withHook : {true, false}) {
            SCOPED_TRACE(std::string(s.name) + (withHook ? ", hook set" : ", no hook"));
            const std::string temporary = dir + "/temporary";
            WriteAll(temporary, "partial");
            ASSERT_LT(temporary.size(), sizeof hookRemoves);
            std::memcpy(hookRemoves, temporary.c_str(), temporary.size() + 1);
            int output[2];
            ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) ChildBreaks(output[1], s.number, withHook);
            close(output[1]);
            const std::string shown = ReadToEnd(output[0], 10);
            ProgramResult result = WaitVexlan(pid, 10);
            close(output[0]);
            EXPECT_TRUE(result.exited) << "ended by signal " << result.status;
            EXPECT_EQ(result.status, s.status);
            EXPECT_EQ(shown, withHook ? "hook gathered text" : "gathered text");
            EXPECT_EQ(Exists(temporary), !withHook) << "the hook did not run, or ran unasked";
        }
    }
    RemoveTree(dir);
}

} // namespace
