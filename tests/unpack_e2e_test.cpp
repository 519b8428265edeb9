// The unpacker through the real program: reports, failures, damaged archives.
#include <gtest/gtest.h>

#include <random>

#include "archive_fixture.h"
#include "program_runner.h"

namespace {

std::string Text(size_t size, uint32_t start)
{
    static const char* words[] = {"archive ", "block ", "code ", "tree ", "count ",
                                  "the ",     "a ",     "of ",   "\n"};
    std::mt19937 random(start);
    std::string text;
    while (text.size() < size) text += words[random() % 9];
    text.resize(size);
    return text;
}

// Packs source in dir with the real program; returns the archive.
std::string PackIn(const std::string& dir, const std::string& source)
{
    WriteFileBytes(dir + "/src", source);
    RunResult run = RunProgram(dir, "z\nsrc\narc\n");
    EXPECT_EQ(run.status, 0);
    return ReadFileBytes(dir + "/arc");
}

std::string UnpackHead(const std::string& source = "arc", const std::string& destination = "out")
{
    return banner + question + names +
           Lines({"Unpacking...", "Source      : " + source, "Destination : " + destination});
}

TEST(Unpacker, RestoresWithTheExactReport)
{
    struct Case {
        const char* name;
        std::string source;
        std::string gauge;
    };
    std::mt19937 random(5);
    std::string stored10000(10000, '\0');
    for (char& b : stored10000) b = static_cast<char>(random());
    const std::vector<Case> cases = {
        {"empty source", "", Gauge({10})},
        {"10000 stored bytes: two blocks", stored10000, Gauge({10, 10})},
        {"coded, 1035 bytes", std::string(2000, '\0'), Gauge({10})},
    };
    for (const Case& c : cases) {
        std::string dir = FreshDirectory("unpack");
        PackIn(dir, c.source);
        RunResult run = RunProgram(dir, "u\narc\nout\n");
        EXPECT_EQ(run.output, UnpackHead() + c.gauge + "\r\n" + farewell) << c.name;
        EXPECT_EQ(ReadFileBytes(dir + "/out"), c.source) << c.name;
    }
}

TEST(Unpacker, GaugeCountsTheHeadBytes)
{
    // A coded archive of 21034 bytes: 5 cells after the first block, 10 after the second.
    std::string dir = FreshDirectory("unpack-gauge");
    std::string archive = std::string("VXPK\x00\x00", 6);
    for (int s = 0; s < 256; ++s) archive += Little32(s < 2 ? 1000 : 0);
    archive += Little32(2000) + std::string(20000, '\x55');
    WriteFileBytes(dir + "/arc", archive);
    RunResult run = RunProgram(dir, "u\narc\nout\n");
    EXPECT_EQ(run.output, UnpackHead() + Gauge({5, 10, 10}) + "\r\n" + farewell);
    EXPECT_EQ(ReadFileBytes(dir + "/out").size(), 2000u);
}

TEST(Unpacker, RejectsWhatIsNotAnArchive)
{
    std::string coded = std::string("VXPK\x00\x00", 6) + std::string(1028, '\0');
    struct Case {
        const char* name;
        std::string archive;
        std::string report; // after the three head lines
        int status;
    };
    const std::vector<Case> cases = {
        {"one byte of the signature wrong", std::string("VXPJ\x02\x00", 6) + "data",
         Lines({"Error : arc iz not a valid archive !"}) + farewell, 0},
        {"first byte wrong", std::string("WXPK\x02\x00", 6),
         Lines({"Error : arc iz not a valid archive !"}) + farewell, 0},
        {"method 3", std::string("VXPK\x03\x00", 6),
         Lines({"Error : arc iz not a valid archive !"}) + farewell, 0},
        {"method 256", std::string("VXPK\x00\x01", 6) + coded,
         Lines({"Error : arc iz not a valid archive !"}) + farewell, 0},
        {"method 65535", "VXPK\xFF\xFF", Lines({"Error : arc iz not a valid archive !"}) + farewell, 0},
        {"five bytes", "VXPK\x02", "Runtime error 100 at 0003:0005.\r\n", 100},
        {"empty file", "", "Runtime error 100 at 0003:0005.\r\n", 100},
        {"coded head of 1033 bytes", coded.substr(0, 1033), "Runtime error 100 at 0003:0008.\r\n", 100},
        {"coded head of 6 bytes", coded.substr(0, 6), "Runtime error 100 at 0003:0008.\r\n", 100},
    };
    for (const Case& c : cases) {
        std::string dir = FreshDirectory("unpack-reject");
        WriteFileBytes(dir + "/arc", c.archive);
        RunResult run = RunProgram(dir, "u\narc\nout\n");
        EXPECT_EQ(run.output, UnpackHead() + c.report) << c.name;
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_FALSE(FileExists(dir + "/out")) << c.name;
    }
}

TEST(Unpacker, ReportsWhatItCannotOpenOrCreate)
{
    std::string dir = FreshDirectory("unpack-open");
    RunResult run = RunProgram(dir, "u\nnothing\nout\n");
    EXPECT_EQ(run.output, UnpackHead("nothing") + Lines({"Error : can't open nothing !"}) + farewell);

    PackIn(dir, Text(5000, 1));
    for (const std::string destination : {"no/dir/out", "arc", "./arc"}) {
        run = RunProgram(dir, "u\narc\n" + destination + "\n");
        EXPECT_EQ(run.output, UnpackHead("arc", destination) +
                                  Lines({"Error : can't create " + destination + " !"}) + farewell);
    }
    // The archive that was refused as its own destination is untouched.
    run = RunProgram(dir, "u\narc\nout\n");
    EXPECT_EQ(ReadFileBytes(dir + "/out"), Text(5000, 1));
}

TEST(Unpacker, ReplacesALongerExistingDestination)
{
    std::string dir = FreshDirectory("unpack-replace");
    const std::string source = Text(20000, 2);
    PackIn(dir, source);
    WriteFileBytes(dir + "/out", std::string(100000, 'z'));
    RunProgram(dir, "u\narc\nout\n");
    EXPECT_EQ(ReadFileBytes(dir + "/out"), source);
}

TEST(Unpacker, DamagedArchivesRestoreSourceSizeBytesAndSaySo)
{
    std::string dir = FreshDirectory("unpack-damaged");
    const std::string source = Text(40000, 3);
    const std::string archive = PackIn(dir, source);
    ASSERT_EQ(archive[4], '\0'); // Normal
    const std::string damageLine = Lines({"Error : arc is damaged, the restored file is incomplete !"});
    struct Case {
        const char* name;
        std::string archive;
        size_t restoredSize;
        std::string restoredStart; // the bytes the file must start with
        bool damaged;
    };
    std::string noCounts = archive;
    for (int s = 0; s < 256; ++s) noCounts = WithCount(noCounts, s, 0);
    const std::vector<Case> cases = {
        {"intact", archive, 40000, source, false},
        {"stream cut in half", CutAt(archive, 1034 + (archive.size() - 1034) / 2), 40000, "", true},
        {"stream missing", CutAt(archive, 1034), 40000, std::string(40000, '\0'), true},
        {"smaller size cuts the file", WithSourceSize(archive, 100), 100, source.substr(0, 100), false},
        {"negative size", WithSourceSize(archive, 0xFFFFFFF0u), 0, "", true},
        {"no positive count", noCounts, 0, "", true},
        {"no positive count, size 0", WithSourceSize(noCounts, 0), 0, "", false},
    };
    for (const Case& c : cases) {
        WriteFileBytes(dir + "/arc", c.archive);
        RunResult run = RunProgram(dir, "u\narc\nout\n");
        EXPECT_EQ(run.status, 0) << c.name;
        std::string restored = ReadFileBytes(dir + "/out");
        EXPECT_EQ(restored.size(), c.restoredSize) << c.name;
        EXPECT_EQ(restored.substr(0, c.restoredStart.size()), c.restoredStart) << c.name;
        std::string tail = run.output.substr(run.output.size() - farewell.size() - damageLine.size());
        EXPECT_EQ(tail == damageLine + farewell, c.damaged) << c.name;
        EXPECT_EQ(run.output.substr(run.output.size() - farewell.size()), farewell) << c.name;
    }
    // A cut stream restores its decoded part, then zero bytes.
    WriteFileBytes(dir + "/arc", CutAt(archive, 1034 + 1000));
    RunProgram(dir, "u\narc\nout\n");
    std::string restored = ReadFileBytes(dir + "/out");
    size_t good = 0;
    while (good < restored.size() && restored[good] == source[good]) ++good;
    EXPECT_GT(good, 1000u);
    EXPECT_EQ(restored.substr(good), std::string(restored.size() - good, '\0'));
}

TEST(Unpacker, FullDiskIsFatal101)
{
    std::string dir = FreshDirectory("unpack-full");
    PackIn(dir, Text(30000, 4));
    RunResult run = RunProgram(dir, "u\narc\n/dev/full\n");
    EXPECT_EQ(run.status, 101);
    // The report continues the gauge line that was being drawn.
    EXPECT_EQ(run.output,
              UnpackHead("arc", "/dev/full") + "Working [          ]Runtime error 101 at 0003:0020.\r\n");
    EXPECT_EQ(run.output.find("Thanks"), std::string::npos);
}

} // namespace

namespace {

// Unpacks arc into a FIFO that a reader copies to "restored"; returns the
// program's exit status.
int UnpackThroughFifo(const std::string& dir)
{
    std::string command = "cd '" + dir +
                          "' && rm -f fifo restored && mkfifo fifo && (cat fifo > restored &) && '" +
                          VEXLAN_BINARY + "' < .stdin > .stdout; s=$?; sleep 0.2; exit $s";
    WriteFileBytes(dir + "/.stdin", "u\narc\nfifo\n");
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A pipe cannot be cut or lengthened after the writing: it gets exactly the
// bytes a regular file would keep, padding symbols left out, zeros added.
TEST(Unpacker, PipeDestinationGetsExactlyTheRestoredFile)
{
    std::string dir = FreshDirectory("unpack-fifo");
    const std::string source = Text(300000, 8);
    const std::string archive = PackIn(dir, source);
    ASSERT_EQ(UnpackThroughFifo(dir), 0);
    EXPECT_TRUE(ReadFileBytes(dir + "/restored") == source);
    EXPECT_NE(ReadFileBytes(dir + "/.stdout").find("Thanks"), std::string::npos);

    WriteFileBytes(dir + "/arc", CutAt(archive, 1034 + 5000));
    ASSERT_EQ(UnpackThroughFifo(dir), 0);
    std::string restored = ReadFileBytes(dir + "/restored");
    ASSERT_EQ(restored.size(), source.size());
    EXPECT_EQ(restored.substr(0, 1000), source.substr(0, 1000));
    EXPECT_EQ(restored.substr(200000), std::string(100000, '\0'));
    EXPECT_NE(ReadFileBytes(dir + "/.stdout").find("is damaged"), std::string::npos);
}

} // namespace
