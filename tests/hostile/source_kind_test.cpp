// Sources that are neither regular files nor block devices: a FIFO without a
// writer, standard input as a pipe, devices that never end or end at once, a
// socket. Each is refused in both operations as a source that cannot be
// opened, without waiting on it, and no destination is created. A run that
// waits anyway is ended at the bound and fails. Block devices are still read.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "hostile_support.h"

namespace {

// Bounds a run that should end at once: it ends a hang, it times nothing.
constexpr double runBound = 10;

void MakeFifo(const std::string& path)
{
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
}

void MakeSocket(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // The socket's file stays behind once the descriptor is closed.
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    close(fd);
}

struct Source {
    const char* kind;
    const char* name;                      // as answered; relative ones live in the work directory
    void (*make)(const std::string& path); // nullptr: a name that exists already
};

const Source sources[] = {
    {"FIFO without a writer", "fifo", MakeFifo},
    {"standard input, a pipe", "/dev/stdin", nullptr},
    {"endless character device", "/dev/zero", nullptr},
    {"empty character device", "/dev/null", nullptr},
    {"socket", "sock", MakeSocket},
};

// Runs one operation with the answers coming through a pipe that holds them
// all and is closed behind them.
ProgramResult RunThroughPipe(const std::string& dir, const std::string& answers)
{
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0) return ProgramResult();
    if (write(input[1], answers.data(), answers.size()) != static_cast<ssize_t>(answers.size())) {
        close(input[0]);
        close(input[1]);
        return ProgramResult();
    }
    close(input[1]);
    int output = open((dir + "/.stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ProgramResult result = RunOn(dir, input[0], output, runBound);
    result.output = ReadAll(dir + "/.stdout");
    return result;
}

TEST(SourceKind, NotARegularFileNorABlockDeviceIsRefusedInBothOperations)
{
    for (const Source& source : sources) {
        for (char operation : {'z', 'u'}) {
            SCOPED_TRACE(std::string(source.kind) + (operation == 'z' ? ", packing" : ", unpacking"));
            const std::string dir = FreshWorkDir("source-kind");
            if (source.make != nullptr) source.make(dir + "/" + source.name);
            ProgramResult result = RunThroughPipe(dir, Answers(operation, source.name, "out.bin"));
            EXPECT_FALSE(result.timedOut) << "the run waited on its source";
            EXPECT_TRUE(result.exited);
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.output,
                      WholeOutput(operation, source.name, "out.bin",
                                  "Error : can't open " + std::string(source.name) + " !\r\n"));
            EXPECT_FALSE(Exists(dir + "/out.bin")) << "a destination was created";
            RemoveTree(dir);
        }
    }
}

// A loop device with nothing attached: a block device that reads as empty.
std::string UnusedLoopDevice()
{
    for (int i = 0; i < 16; ++i) {
        const std::string device = "/dev/loop" + std::to_string(i);
        struct stat st;
        if (stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
        std::ifstream size("/sys/block/loop" + std::to_string(i) + "/size");
        long long sectors = -1;
        if (!(size >> sectors) || sectors != 0) continue;
        int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        close(fd);
        return device;
    }
    return "";
}

TEST(SourceKind, BlockDeviceIsStillRead)
{
    const std::string device = UnusedLoopDevice();
    if (device.empty()) GTEST_SKIP() << "no unattached loop device that this user may open";
    const std::string dir = FreshWorkDir("source-block");

    ProgramResult packed = RunVexlan(dir, PlainRun(Answers('z', device, "out.vx")));
    EXPECT_EQ(packed.status, 0);
    EXPECT_EQ(packed.output.find("can't open"), std::string::npos) << packed.output;
    EXPECT_NE(packed.output.find("Using non-compression method...\r\n"), std::string::npos) << packed.output;
    EXPECT_TRUE(SameBytes(ReadAll(dir + "/out.vx"), std::string("VXPK\x02\x00", 6)));

    // The empty device is opened and read: its head comes short.
    ProgramResult unpacked = RunVexlan(dir, PlainRun(Answers('u', device, "out.bin")));
    EXPECT_EQ(unpacked.status, 100);
    EXPECT_EQ(unpacked.output,
              DialogueStart() + ReportHead('u', device, "out.bin") + "Runtime error 100 at 0003:0005.\r\n");
    EXPECT_FALSE(Exists(dir + "/out.bin"));
    RemoveTree(dir);
}

} // namespace
