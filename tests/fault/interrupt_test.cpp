// A break request (SIGINT) ends the program at once with status 255 and no
// message, after the output pending until then has been written: what the
// console shows is a complete prefix of the normal output.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "fault_support.h"

namespace {

double Now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Reads what is there within seconds; false at the end of the output.
bool ReadSome(int fd, std::string* out, double seconds)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return true;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false; // EIO on a terminal whose other side has closed
    out->append(buffer, static_cast<size_t>(n));
    return true;
}

// Reads until text ends with tail (true) or seconds have passed (false).
bool ReadUntilTail(int fd, std::string* out, const std::string& tail, double seconds)
{
    const double end = Now() + seconds;
    while (Now() < end) {
        if (out->size() >= tail.size() && out->compare(out->size() - tail.size(), tail.size(), tail) == 0) {
            return true;
        }
        if (!ReadSome(fd, out, 0.05)) return false;
    }
    return false;
}

struct Question {
    const char* answers; // given before the break
    std::string shown;   // the output at that moment
};

const Question questions[] = {
    {"", banner + "Zip or Unzip (Z/U) ? "},
    {"x\nz\n", banner + "Zip or Unzip (Z/U) ? Zip or Unzip (Z/U) ? Source file ? "},
    {"u\nsome.vx\n", banner + "Zip or Unzip (Z/U) ? Source file ? Destination file ? "},
};

// Standard input a pipe kept open; standard output a terminal, where every
// write is passed on at once, so the question shows before the break.
TEST(Interrupt, AtAQuestionOnATerminal)
{
    for (const Question& q : questions) {
        SCOPED_TRACE(std::string("answers given: \"") + q.answers + "\"");
        const std::string dir = FreshWorkDir("interrupt-terminal");
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(terminal, 0);
        // Raw: the bytes arrive as written, CR LF not turned into CR CR LF.
        struct termios mode;
        tcgetattr(terminal, &mode);
        cfmakeraw(&mode);
        tcsetattr(terminal, TCSANOW, &mode);
        int input[2];
        ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);

        int pid = StartVexlan(dir, input[0], terminal, PlainRun(""));
        close(input[0]);
        close(terminal);
        ASSERT_GT(pid, 0);
        const std::string answers = q.answers;
        ASSERT_EQ(write(input[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
        std::string shown;
        EXPECT_TRUE(ReadUntilTail(master, &shown, q.shown, 10)) << "the question did not show: " << shown;
        kill(pid, SIGINT);
        shown += ReadToEnd(master, 10);
        ProgramResult result = WaitVexlan(pid, 10);
        close(input[1]);
        close(master);
        EXPECT_FALSE(result.timedOut);
        EXPECT_TRUE(result.exited) << "ended by signal " << result.status;
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(shown, q.shown) << "no message after a break";
        RemoveTree(dir);
    }
}

// Standard output a pipe: the output is gathered and nothing shows before the
// end; the break must write it out. The break comes once the program waits
// for its input.
TEST(Interrupt, AtAQuestionWithGatheredOutput)
{
    if (!CanSeeSystemCalls()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
    for (const Question& q : questions) {
        SCOPED_TRACE(std::string("answers given: \"") + q.answers + "\"");
        const std::string dir = FreshWorkDir("interrupt-gathered");
        int input[2];
        int output[2];
        ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
        int pid = StartVexlan(dir, input[0], output[1], PlainRun(""));
        close(input[0]);
        close(output[1]);
        ASSERT_GT(pid, 0);
        const std::string answers = q.answers;
        ASSERT_EQ(write(input[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
        EXPECT_TRUE(WaitUntilInSystemCall(pid, {SYS_read}, 0, 10)) << "the program never waited for input";
        kill(pid, SIGINT);
        std::string shown;
        shown += ReadToEnd(output[0], 10);
        ProgramResult result = WaitVexlan(pid, 10);
        close(input[1]);
        close(output[0]);
        EXPECT_FALSE(result.timedOut);
        EXPECT_TRUE(result.exited) << "ended by signal " << result.status;
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(shown, q.shown);
        RemoveTree(dir);
    }
}

// A break in the middle of a long operation. Standard output is a pipe of one
// page that the test stops reading once the gauge has started: the program
// cannot finish, since its gauge output is many pages long. The break comes
// either at once, while the program works on, or once it is blocked writing
// its gathered output to the full pipe. The source is stored, not coded, so
// every block reaches the destination right before its gauge redraw: the
// redraws shown must not run ahead of the blocks written.
struct Working {
    char operation;
    bool waitUntilBlocked;
    const char* name;
};

const Working workings[] = {
    {'z', false, "packing"},
    {'z', true, "packing, blocked on its output"},
    {'u', false, "unpacking"},
    {'u', true, "unpacking, blocked on its output"},
};

TEST(Interrupt, WhileWorkingOnALargeFile)
{
    const std::string dir = FreshWorkDir("interrupt-working");
    // 2000 blocks: about 48 KB of gauge output.
    const std::string data = NoiseBytes(20000000, 0x4242);
    WriteAll(dir + "/big.bin", data);
    ProgramRun packRun = PlainRun(Answers('z', "big.bin", "big.vx"));
    packRun.timeoutSeconds = 120;
    ProgramResult packed = RunVexlan(dir, packRun);
    ASSERT_EQ(packed.status, 0);
    ASSERT_NE(packed.output.find("Using non-compression method..."), std::string::npos);
    const std::string archive = ReadAll(dir + "/big.vx");

    for (const Working& w : workings) {
        SCOPED_TRACE(w.name);
        const bool packing = w.operation == 'z';
        const std::string destination = dir + (packing ? "/partial.vx" : "/partial.bin");
        const std::string source = dir + (packing ? "/big.bin" : "/big.vx");
        const std::string answers =
            packing ? Answers('z', "big.bin", "partial.vx") : Answers('u', "big.vx", "partial.bin");
        std::remove(destination.c_str());
        ProgramRun goodRun = PlainRun(answers);
        goodRun.timeoutSeconds = 120;
        ProgramResult good = RunVexlan(dir, goodRun);
        ASSERT_EQ(good.status, 0);
        std::remove(destination.c_str());

        WriteAll(dir + "/.answers", answers);
        int in = open((dir + "/.answers").c_str(), O_RDONLY | O_CLOEXEC);
        int output[2];
        ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
        ASSERT_GT(fcntl(output[1], F_SETPIPE_SZ, 4096), 0);
        int pid = StartVexlan(dir, in, output[1], PlainRun(""));
        close(in);
        close(output[1]);
        ASSERT_GT(pid, 0);

        std::string shown;
        const double end = Now() + 60;
        while (shown.find("Working [") == std::string::npos && Now() < end &&
               ReadSome(output[0], &shown, 0.1)) {
        }
        EXPECT_NE(shown.find("Working ["), std::string::npos) << "the gauge never showed";
        if (w.waitUntilBlocked && CanSeeSystemCalls()) {
            EXPECT_TRUE(WaitUntilInSystemCall(pid, {SYS_write}, 1, 60))
                << "the program never blocked on its output";
        }
        kill(pid, SIGINT);
        shown += ReadToEnd(output[0], 60);
        ProgramResult result = WaitVexlan(pid, 60);
        close(output[0]);

        EXPECT_FALSE(result.timedOut);
        EXPECT_TRUE(result.exited) << "ended by signal " << result.status;
        EXPECT_EQ(result.status, 255);
        EXPECT_LT(shown.size(), good.output.size()) << "the run was not interrupted";
        EXPECT_TRUE(good.output.compare(0, shown.size(), shown) == 0)
            << "the output is not a prefix of the normal output; its end: "
            << shown.substr(shown.size() > 100 ? shown.size() - 100 : 0);
        EXPECT_TRUE(!shown.empty() && shown.back() == ']') << "the output ends inside a write";
        EXPECT_EQ(shown.find("Runtime error"), std::string::npos);

        const std::string kept = ReadAll(destination);
        // Room reserved ahead for the destination goes back with the break.
        struct stat facts {};
        ASSERT_EQ(stat(destination.c_str(), &facts), 0);
        EXPECT_LE(static_cast<int64_t>(facts.st_blocks) * 512,
                  static_cast<int64_t>(facts.st_size) + 64 * 1024)
            << "the destination holds disk past its end";
        const std::string& goodDestination = packing ? archive : data;
        EXPECT_TRUE(SameBytes(kept, goodDestination.substr(0, kept.size())))
            << "the destination is not a prefix of the good one";
        const size_t blocks = (kept.size() - (packing ? 6 : 0)) / 10000;
        const size_t redraws = Redraws(shown);
        // A redraw follows the writes of its block; the file is written in
        // large blocks, so the gauge may lag by one large block (at most
        // 1 MiB here), never run ahead.
        EXPECT_LE(redraws, blocks + 1)
            << redraws << " gauge redraws shown for " << blocks << " blocks written";
        EXPECT_LE(blocks, redraws + 1 + (1 << 20) / 10000)
            << redraws << " gauge redraws shown for " << blocks << " blocks written: output was lost";
        EXPECT_TRUE(SameBytes(ReadAll(source), packing ? data : archive));
        std::printf("[ break    ] %s: %zu of %zu blocks, %zu redraws shown\n", w.name, blocks,
                    goodDestination.size() / 10000, redraws);
    }
    RemoveTree(dir);
}

} // namespace
