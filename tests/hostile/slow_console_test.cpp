// A standard output that is a non-blocking pipe whose reader is slow: a
// write answers "try again" while the pipe is full. The program waits until
// the pipe takes more and goes on, so the reader gets the whole run and the
// whole console. The reader here reads nothing until the program waits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "hostile_support.h"

namespace {

// The calls a wait for room can sit in.
std::vector<long> PollCalls()
{
    std::vector<long> calls = {SYS_ppoll};
#ifdef SYS_poll
    calls.push_back(SYS_poll);
#endif
    return calls;
}

TEST(SlowConsole, FullNonBlockingOutputIsWaitedFor)
{
    if (!CanSeeSystemCalls()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
    const std::string dir = FreshWorkDir("slow-console");
    // 500 blocks: some 12 KB of gauge redraws, three times what the pipe holds.
    const std::string data = NoiseBytes(5000000, 0x5151);
    WriteAll(dir + "/data.bin", data);
    ASSERT_EQ(RunVexlan(dir, PlainRun(Answers('z', "data.bin", "data.vx"))).status, 0);

    for (char operation : {'z', 'u'}) {
        SCOPED_TRACE(operation == 'z' ? "packing" : "unpacking");
        const std::string answers =
            operation == 'z' ? Answers('z', "data.bin", "out.vx") : Answers('u', "data.vx", "out.bin");
        const std::string destination = dir + (operation == 'z' ? "/out.vx" : "/out.bin");
        std::remove(destination.c_str());
        ProgramRun goodRun = PlainRun(answers);
        goodRun.timeoutSeconds = 60;
        ProgramResult good = RunVexlan(dir, goodRun);
        ASSERT_EQ(good.status, 0);
        ASSERT_GT(good.output.size(), 8192u) << "the console should fill the pipe more than once";
        const std::string goodDestination = ReadAll(destination);
        std::remove(destination.c_str());

        WriteAll(dir + "/answers.txt", answers);
        int in = open((dir + "/answers.txt").c_str(), O_RDONLY | O_CLOEXEC);
        int output[2];
        ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
        ASSERT_GT(fcntl(output[1], F_SETPIPE_SZ, 4096), 0);
        // The flag belongs to the open pipe, so the program's copy has it too.
        ASSERT_EQ(fcntl(output[1], F_SETFL, fcntl(output[1], F_GETFL) | O_NONBLOCK), 0);
        int pid = StartVexlan(dir, in, output[1], PlainRun(""));
        close(in);
        close(output[1]);
        ASSERT_GT(pid, 0);

        EXPECT_TRUE(WaitUntilInSystemCall(pid, PollCalls(), -1, 20))
            << "the program never waited for room in its output";
        const std::string shown = ReadToEnd(output[0], 60);
        ProgramResult result = WaitVexlan(pid, 60);
        close(output[0]);

        EXPECT_FALSE(result.timedOut);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(SameBytes(shown, good.output)) << "the console output is not the whole one";
        EXPECT_TRUE(SameBytes(ReadAll(destination), goodDestination)) << "the run did not complete";
    }
    RemoveTree(dir);
}

} // namespace
