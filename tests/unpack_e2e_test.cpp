// The unpacker through the real program: reports, failures, damaged archives.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive_fixture.h"
#include "dialogue_text.h"
#include "program_runner.h"
#include "sources.h"
#include "test_files.h"

namespace {

// Packs source in dir with the real program; returns the archive.
std::string PackIn(const std::string& dir, const std::string& source)
{
    // The two paths are relative to dir, so the program is run there. The input is one answer per
    // line: the choice z, then the source, then the archive to create.
    WriteAll(dir + "/src", source);
    ProgramResult run = RunVexlan(dir, PlainRun("z\nsrc\narc\n"));
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. After a failed
    // run the helper still goes on to read arc.
    EXPECT_EQ(run.status, 0);
    return ReadAll(dir + "/arc");
}

// Builds the part of the report that stands before the gauge or the error line, so a test appends
// just what differs. The defaults match the answers arc and out.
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
    const std::string stored10000 = NoiseBytes(10000, 5);
    const std::vector<Case> cases = {
        {"empty source", "", Gauge({10})},
        {"10000 stored bytes: two blocks", stored10000, Gauge({10, 10})},
        {"coded, 1035 bytes", std::string(2000, '\0'), Gauge({10})},
    };
    for (const Case& c : cases) {
        std::string dir = FreshWorkDir("unpack");
        PackIn(dir, c.source);
        ProgramResult run = RunVexlan(dir, PlainRun("u\narc\nout\n"));
        // Compares the whole output, so an extra redraw of the gauge or a changed line end fails
        // too. Gauge leaves its line open, hence the line end added here.
        EXPECT_EQ(run.output, UnpackHead() + c.gauge + "\r\n" + farewell) << c.name;
        EXPECT_EQ(ReadAll(dir + "/out"), c.source) << c.name;
    }
}

TEST(Unpacker, GaugeCountsTheHeadBytes)
{
    // A coded archive of 21034 bytes: 5 cells after the first block, 10 after the second.
    std::string dir = FreshWorkDir("unpack-gauge");
    // The explicit length 6 keeps the two zero bytes of the method; without it the string would
    // end after VXPK.
    std::string archive = std::string("VXPK\x00\x00", 6);
    // Two symbols with equal counts get codes of one bit each. The head comes to 6 + 256 * 4 + 4 =
    // 1034 bytes, and with the 20000 stream bytes the archive has 21034.
    for (int s = 0; s < 256; ++s) archive += Little32(s < 2 ? 1000 : 0);
    archive += Little32(2000) + std::string(20000, '\x55');
    WriteAll(dir + "/arc", archive);
    ProgramResult run = RunVexlan(dir, PlainRun("u\narc\nout\n"));
    // With a first block of 10000 bytes, 11034 of 21034 bytes are done, which is 5.2 cells, drawn
    // as 5. Leaving out the head would give 10000 of 21034, or 4.7, drawn as 4.
    EXPECT_EQ(run.output, UnpackHead() + Gauge({5, 10, 10}) + "\r\n" + farewell);
    // The source size ends the output: 2000 one-bit codes need 250 bytes, and the rest of the
    // 20000 stream bytes must add nothing.
    EXPECT_EQ(ReadAll(dir + "/out").size(), 2000u);
}

TEST(Unpacker, RejectsWhatIsNotAnArchive)
{
    // A complete coded head of 1034 bytes, with all counts and the source size zero. The cases cut
    // it to 1033 bytes, one short, and to 6, where the counts are missing altogether.
    std::string coded = std::string("VXPK\x00\x00", 6) + std::string(1028, '\0');
    struct Case {
        const char* name;
        std::string archive;
        std::string report; // after the three head lines
        int status;
    };
    // Two kinds of failure: a wrong signature or method is reported, followed by the farewell and
    // status 0, while a head that ends too early stops the program with status 100. Method 256 has
    // a low byte of 0, so it catches a check that looks at that byte alone; the full head behind
    // it keeps such a mistake from ending as a short read.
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
        std::string dir = FreshWorkDir("unpack-reject");
        WriteAll(dir + "/arc", c.archive);
        ProgramResult run = RunVexlan(dir, PlainRun("u\narc\nout\n"));
        EXPECT_EQ(run.output, UnpackHead() + c.report) << c.name;
        EXPECT_EQ(run.status, c.status) << c.name;
        // The head has to be checked before the destination is created, or a refused archive would
        // leave an empty file behind.
        EXPECT_FALSE(Exists(dir + "/out")) << c.name;
    }
}

TEST(Unpacker, ReportsWhatItCannotOpenOrCreate)
{
    std::string dir = FreshWorkDir("unpack-open");
    ProgramResult run = RunVexlan(dir, PlainRun("u\nnothing\nout\n"));
    EXPECT_EQ(run.output, UnpackHead("nothing") + Lines({"Error : can't open nothing !"}) + farewell);

    PackIn(dir, TextBytes(5000, 1));
    // The first destination lies in a directory that does not exist. The other two name the
    // archive itself, and ./arc shows that comparing the names as text is not enough.
    for (const std::string destination : {"no/dir/out", "arc", "./arc"}) {
        run = RunVexlan(dir, PlainRun("u\narc\n" + destination + "\n"));
        EXPECT_EQ(run.output, UnpackHead("arc", destination) +
                                  Lines({"Error : can't create " + destination + " !"}) + farewell);
    }
    // The archive that was refused as its own destination is untouched.
    run = RunVexlan(dir, PlainRun("u\narc\nout\n"));
    EXPECT_EQ(ReadAll(dir + "/out"), TextBytes(5000, 1));
}

TEST(Unpacker, ReplacesALongerExistingDestination)
{
    std::string dir = FreshWorkDir("unpack-replace");
    const std::string source = TextBytes(20000, 2);
    PackIn(dir, source);
    // The old file is five times as long as the source, so a destination that is overwritten but
    // not shortened would keep a tail of z.
    WriteAll(dir + "/out", std::string(100000, 'z'));
    RunVexlan(dir, PlainRun("u\narc\nout\n"));
    EXPECT_EQ(ReadAll(dir + "/out"), source);
}

TEST(Unpacker, DamagedArchivesRestoreSourceSizeBytesAndSaySo)
{
    std::string dir = FreshWorkDir("unpack-damaged");
    const std::string source = TextBytes(40000, 3);
    const std::string archive = PackIn(dir, source);
    // The cuts and edits below rely on the coded layout, with counts in the head and the stream
    // from byte 1034. A stored archive would make them meaningless, so the test stops here.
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
    // Clears the counts but leaves the source size at 40000, so bytes are promised that no code
    // can produce.
    for (int s = 0; s < 256; ++s) noCounts = WithCount(noCounts, s, 0);
    // Damage means that promised bytes could not be decoded. A size lowered to 100 leaves surplus
    // stream and is no damage, and neither is size 0 without counts. 0xFFFFFFF0 is -16 as a signed
    // 32-bit number and restores nothing.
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
        // The cases share one directory, so out still holds the previous result and must be
        // shortened where the next one is smaller.
        WriteAll(dir + "/arc", c.archive);
        ProgramResult run = RunVexlan(dir, PlainRun("u\narc\nout\n"));
        EXPECT_EQ(run.status, 0) << c.name;
        std::string restored = ReadAll(dir + "/out");
        EXPECT_EQ(restored.size(), c.restoredSize) << c.name;
        // An empty restoredStart makes this check pass for whatever was restored; for those cases
        // the size and the report decide.
        EXPECT_EQ(restored.substr(0, c.restoredStart.size()), c.restoredStart) << c.name;
        const size_t farewellSize = std::strlen(farewell);
        std::string tail = run.output.substr(run.output.size() - farewellSize - damageLine.size());
        // Comparing the match with the flag also fails an intact archive that is reported as
        // damaged.
        EXPECT_EQ(tail == damageLine + farewell, c.damaged) << c.name;
        EXPECT_EQ(run.output.substr(run.output.size() - farewellSize), farewell) << c.name;
    }
    // A cut stream restores its decoded part, then zero bytes.
    WriteAll(dir + "/arc", CutAt(archive, 1034 + 1000));
    RunVexlan(dir, PlainRun("u\narc\nout\n"));
    std::string restored = ReadAll(dir + "/out");
    size_t good = 0;
    while (good < restored.size() && restored[good] == source[good]) ++good;
    // Coded text takes less room than its source, so 1000 stream bytes must yield more than 1000
    // right bytes.
    EXPECT_GT(good, 1000u);
    EXPECT_EQ(restored.substr(good), std::string(restored.size() - good, '\0'));
}

TEST(Unpacker, FullDiskIsFatal101)
{
    std::string dir = FreshWorkDir("unpack-full");
    PackIn(dir, TextBytes(30000, 4));
    // Opening /dev/full succeeds and writing to it fails with no space left, so the error comes
    // after the gauge has been started.
    ProgramResult run = RunVexlan(dir, PlainRun("u\narc\n/dev/full\n"));
    EXPECT_EQ(run.status, 101);
    // The report continues the gauge line that was being drawn.
    EXPECT_EQ(run.output,
              UnpackHead("arc", "/dev/full") + "Working [          ]Runtime error 101 at 0003:0020.\r\n");
    EXPECT_EQ(run.output.find("Thanks"), std::string::npos);
}

} // namespace

namespace {

// Unpacks arc in dir into a FIFO that the test itself reads, within a time
// limit: nothing waits for ever when the program dies before it opens the
// FIFO. Returns the program's exit status (-1 after a timeout); *restored
// gets what came through the FIFO.
int UnpackThroughFifo(const std::string& dir, std::string* restored)
{
    const std::string fifo = dir + "/fifo";
    // A FIFO left by an earlier call in the same directory would make mkfifo fail.
    RemoveTree(fifo);
    restored->clear();
    if (mkfifo(fifo.c_str(), 0644) != 0) return -1;
    // Opened without waiting for a writer; poll reports the end (POLLHUP)
    // once a writer has come and gone.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    WriteAll(dir + "/.stdin", "u\narc\nfifo\n");
    int in = open((dir + "/.stdin").c_str(), O_RDONLY | O_CLOEXEC);
    int out = open((dir + "/.stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int pid = reader >= 0 && in >= 0 && out >= 0 ? StartVexlan(dir, in, out, PlainRun("")) : -1;
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    struct timespec begin;
    clock_gettime(CLOCK_MONOTONIC, &begin);
    bool ended = false;
    for (bool done = pid < 0; !done;) {
        struct pollfd p = {reader, POLLIN, 0};
        // The 50 ms limit lets the loop look at the program and the clock even when nothing
        // arrives. Before a writer opens the FIFO, read returns 0 as it does at the end, so that 0
        // ends just the inner loop.
        poll(&p, 1, 50);
        char block[65536];
        ssize_t n;
        while ((n = read(reader, block, sizeof block)) > 0) restored->append(block, static_cast<size_t>(n));
        // After the end of the writer, or once the program has ended and
        // what it wrote has been read.
        done = (p.revents & POLLHUP) != 0 || ended;
        // Set after done is worked out, so the end of the program takes effect one pass later,
        // once the last bytes have been read.
        ended = HasEnded(pid);
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        done = done || now.tv_sec - begin.tv_sec > 20;
    }
    // Closed before the wait: a program still writing then gets an error instead of blocking on a
    // full pipe.
    if (reader >= 0) close(reader);
    ProgramResult result = WaitVexlan(pid, 20);
    return result.exited ? result.status : -1;
}

// A pipe cannot be cut or lengthened after the writing: it gets exactly the
// bytes a regular file would keep, padding symbols left out, zeros added.
TEST(Unpacker, PipeDestinationGetsExactlyTheRestoredFile)
{
    std::string dir = FreshWorkDir("unpack-fifo");
    const std::string source = TextBytes(300000, 8);
    const std::string archive = PackIn(dir, source);
    std::string restored;
    ASSERT_EQ(UnpackThroughFifo(dir, &restored), 0);
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 300000 bytes.
    EXPECT_TRUE(restored == source);
    EXPECT_NE(ReadAll(dir + "/.stdout").find("Thanks"), std::string::npos);

    WriteAll(dir + "/arc", CutAt(archive, 1034 + 5000));
    ASSERT_EQ(UnpackThroughFifo(dir, &restored), 0);
    // Must hold before the substr calls, which throw when the start lies past the end.
    ASSERT_EQ(restored.size(), source.size());
    EXPECT_EQ(restored.substr(0, 1000), source.substr(0, 1000));
    // 5000 stream bytes are 40000 bits, so at one bit or more per symbol decoding has ended long
    // before byte 200000.
    EXPECT_EQ(restored.substr(200000), std::string(100000, '\0'));
    EXPECT_NE(ReadAll(dir + "/.stdout").find("is damaged"), std::string::npos);
}

} // namespace
