// The packer through the real program: console output and archive bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive_fixture.h"
#include "dialogue_text.h"
#include "program_runner.h"
#include "sources.h"
#include "test_files.h"

namespace {

// A coded archive whose counts are all 0 but counts[symbol] = size.
std::string OneSymbolArchive(int method, int symbol, uint32_t size, const std::string& stream)
{
    // The method byte and the zero after it are appended as characters, because a zero byte inside
    // a literal would end the text there. The part before the stream is 6 + 256 * 4 + 4 = 1034
    // bytes.
    std::string archive = std::string("VXPK") + static_cast<char>(method) + '\0';
    for (int s = 0; s < 256; ++s) archive += Little32(s == symbol ? size : 0);
    return archive + Little32(size) + stream;
}

// Both trying lines are expected whatever method wins, since each model is counted before the
// choice. The gauge brings no line end, so one is added here ahead of the rate.
std::string PackOutput(const std::string& methodLine, const std::string& gauge, const std::string& rate)
{
    return banner + question + names +
           Lines({"Packing...", "Source      : src", "Destination : dst.vxp", "Trying normal method...",
                  "Trying variation method...", methodLine}) +
           gauge + "\r\n" + Lines({"Taux : " + rate}) + farewell;
}

// The line expected for method byte 2, where the source bytes follow the six-byte header
// unchanged.
const std::string stored = "Using non-compression method...";

struct PackCase {
    const char* name;
    std::string source;
    std::string output;  // the whole console output
    std::string archive; // expected archive, or empty to check only the size
    size_t archiveSize;
};

TEST(Packer, WritesTheExactArchiveAndReportForKnownSources)
{
    std::string incrementing(3000, '\0');
    // Starting at 1 makes even the first difference 0 - 1 = 0xFF, as the previous byte starts at
    // 0; the variation model then sees one symbol only.
    for (size_t i = 0; i < incrementing.size(); ++i) incrementing[i] = static_cast<char>(i + 1);
    const std::string random1284 = NoiseBytes(1284, 1);
    const std::string random25000 = NoiseBytes(25000, 2);
    // A single symbol gets a code of no bits, so its stream is just the final byte 0x00. That
    // makes 1035 bytes the smallest coded archive, and 1285 equal bytes save exactly 250, or 19.46
    // %. The gauge is redrawn once per 10000-byte block: 25000 bytes fill 4, 8 and 10 cells, while
    // 10000 bytes need a second, empty read to find the end, hence two full gauges.
    const std::vector<PackCase> cases = {
        {"empty", "", PackOutput(stored, Gauge({10}), "N.S. !!!"), std::string("VXPK\x02\x00", 6), 6},
        {"1284 bytes are stored", random1284, PackOutput(stored, Gauge({10}), "-0.47 %"),
         std::string("VXPK\x02\x00", 6) + random1284, 1290},
        {"1285 equal bytes", std::string(1285, 'A'),
         PackOutput("Using normal method...", Gauge({10}), "19.46 %"),
         OneSymbolArchive(0, 'A', 1285, std::string(1, '\0')), 1035},
        {"2000 zero bytes", std::string(2000, '\0'),
         PackOutput("Using normal method...", Gauge({10}), "48.25 %"),
         OneSymbolArchive(0, 0, 2000, std::string(1, '\0')), 1035},
        {"incrementing bytes", incrementing, PackOutput("Using variation method...", Gauge({10}), "65.50 %"),
         OneSymbolArchive(1, 0xFF, 3000, std::string(1, '\0')), 1035},
        {"25000 random bytes", random25000, PackOutput(stored, Gauge({4, 8, 10}), "-0.02 %"),
         std::string("VXPK\x02\x00", 6) + random25000, 25006},
        {"200000 random bytes", NoiseBytes(200000, 3), "", "", 200006},
        {"10000 equal bytes end with an empty block", std::string(10000, 'x'),
         PackOutput("Using normal method...", Gauge({10, 10}), "89.65 %"),
         OneSymbolArchive(0, 'x', 10000, std::string(1, '\0')), 1035},
    };
    for (const PackCase& c : cases) {
        std::string dir = FreshWorkDir("pack");
        WriteAll(dir + "/src", c.source);
        ProgramResult run = RunVexlan(dir, PlainRun("z\nsrc\ndst.vxp\n"));
        EXPECT_EQ(run.status, 0) << c.name;
        // An empty output skips the console check, as for the 200000 random bytes.
        if (!c.output.empty()) {
            EXPECT_EQ(run.output, c.output) << c.name;
        }
        std::string archive = ReadAll(dir + "/dst.vxp");
        if (!c.archive.empty()) {
            EXPECT_EQ(archive, c.archive) << c.name;
        }
        EXPECT_EQ(archive.size(), c.archiveSize) << c.name;
        // The source is opened for writing as well (a read-only one is refused below), so its
        // bytes are checked too.
        EXPECT_EQ(ReadAll(dir + "/src"), c.source) << c.name;
    }
}

// The six header bytes make 200006 out of 200000, a rate of -0.003 %, which two decimals show as
// -0.00. The line ends in the searched text keep the match to the whole line.
TEST(Packer, StoredSourceWhoseRateRoundsToZeroKeepsTheMinusSign)
{
    std::string dir = FreshWorkDir("pack-minus-zero");
    WriteAll(dir + "/src", NoiseBytes(200000, 3));
    ProgramResult run = RunVexlan(dir, PlainRun("z\nsrc\ndst.vxp\n"));
    EXPECT_NE(run.output.find("\r\nTaux : -0.00 %\r\n"), std::string::npos);
}

// Both failures are reported errors, not fatal ones: the program says farewell and exits with 0.
// The message follows the trying lines because the destination is created only once the method has
// been chosen.
TEST(Packer, ReportsWhatItCannotOpenOrCreate)
{
    struct Case {
        const char* name;
        std::string destination;
        std::string lastLines;
    };
    const std::vector<Case> cases = {
        {"missing folder", "no/such/dir.vxp",
         Lines({"Trying normal method...", "Trying variation method...",
                "Error : can't create no/such/dir.vxp !"})},
        {"a folder", ".",
         Lines({"Trying normal method...", "Trying variation method...", "Error : can't create . !"})},
    };
    for (const Case& c : cases) {
        std::string dir = FreshWorkDir("pack-create");
        WriteAll(dir + "/src", std::string(5000, 'a'));
        ProgramResult run = RunVexlan(dir, PlainRun("z\nsrc\n" + c.destination + "\n"));
        std::string expected = banner + question + names +
                               Lines({"Packing...", "Source      : src", "Destination : " + c.destination}) +
                               c.lastLines + farewell;
        EXPECT_EQ(run.output, expected) << c.name;
        EXPECT_EQ(run.status, 0);
    }
}

// The destinations reach one file by its own name, by another path and by a hard link. Comparing
// names alone would not detect the link, and truncating it would destroy the source.
TEST(Packer, RefusesToWriteOntoItsOwnSource)
{
    for (const std::string destination : {"src", "./src", "link"}) {
        std::string dir = FreshWorkDir("pack-self");
        const std::string source = NoiseBytes(30000, 9);
        WriteAll(dir + "/src", source);
        ASSERT_EQ(link((dir + "/src").c_str(), (dir + "/link").c_str()), 0);
        ProgramResult run = RunVexlan(dir, PlainRun("z\nsrc\n" + destination + "\n"));
        EXPECT_NE(run.output.find("Error : can't create " + destination + " !\r\n"), std::string::npos)
            << destination;
        EXPECT_EQ(ReadAll(dir + "/src"), source) << destination;
    }
}

// True when an executable of that name is on PATH.
bool OnPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "";
    // The bound is <= so that an empty last entry is visited too: for "/bin:" the second round
    // starts at 5, which is the size. An empty entry means the current directory, hence "."; an
    // unset PATH is searched the same way.
    for (size_t from = 0; from <= rest.size();) {
        size_t end = rest.find(':', from);
        if (end == std::string::npos) end = rest.size();
        const std::string folder = end > from ? rest.substr(from, end - from) : ".";
        if (access((folder + "/" + name).c_str(), X_OK) == 0) return true;
        from = end + 1;
    }
    return false;
}

TEST(Packer, ReadOnlySourceCannotBeOpened)
{
    std::string dir = FreshWorkDir("pack-readonly");
    WriteAll(dir + "/src", std::string(3000, 'r'));
    chmod((dir + "/src").c_str(), 0444);
    ProgramRun run = PlainRun("z\nsrc\ndst.vxp\n");
    if (geteuid() == 0) {
        // Root opens a 0444 file for writing anyway: run as nobody instead.
        if (!OnPath("setpriv")) GTEST_SKIP() << "running as root without setpriv";
        // Lets the unprivileged user create files here, so that a missing dst.vxp comes from the
        // refused source and not from the directory's permissions.
        chmod(dir.c_str(), 0777);
        run.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    ProgramResult result = RunVexlan(dir, run);
    EXPECT_EQ(result.output, banner + question + names +
                                 Lines({"Packing...", "Source      : src", "Destination : dst.vxp",
                                        "Error : can't open src !"}) +
                                 farewell);
    EXPECT_FALSE(Exists(dir + "/dst.vxp"));
}

// /dev/full opens normally but fails every write with no space left, so the error comes after the
// method line and before any gauge. A fatal error ends without the farewell, unlike the reported
// errors above.
TEST(Packer, FullDiskIsFatal101)
{
    std::string dir = FreshWorkDir("pack-full");
    WriteAll(dir + "/src", NoiseBytes(50000, 4));
    ProgramResult run = RunVexlan(dir, PlainRun("z\nsrc\n/dev/full\n"));
    EXPECT_EQ(run.status, 101);
    EXPECT_NE(run.output.find("Using non-compression method...\r\nRuntime error 101 at 0002:0008.\r\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("Thanks"), std::string::npos);
}

TEST(Packer, ConsoleThatCannotBeWrittenIsFatal101)
{
    std::string dir = FreshWorkDir("pack-console-full");
    WriteAll(dir + "/src", std::string(3000, 'c'));
    ProgramResult run = RunVexlan(dir, PlainRun("z\nsrc\ndst.vxp\n", "/dev/full"));
    EXPECT_EQ(run.status, 101);
}

} // namespace

namespace {

// With standard output closed, the first file the program opens would take
// descriptor 1: the console text must never go into it.
TEST(Packer, ClosedStandardOutputNeverWritesIntoTheFiles)
{
    for (const char* answers : {"z\nsrc\narc\n", "u\narc\nout\n"}) {
        std::string dir = FreshWorkDir("closed-stdout");
        const std::string source = NoiseBytes(2000000, 21);
        WriteAll(dir + "/src", source);
        // This run has a working console and leaves an archive for either round: the unpacking one
        // needs it as input, and the packing one must leave it as it is although it names it as
        // destination.
        ASSERT_EQ(RunVexlan(dir, PlainRun("z\nsrc\narc\n")).status, 0);
        const std::string archive = ReadAll(dir + "/arc");
        WriteAll(dir + "/.answers", answers);
        int in = open((dir + "/.answers").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(in, 0);
        int pid = StartVexlan(dir, in, -1, PlainRun(""));
        close(in);
        ProgramResult result = WaitVexlan(pid, 20);
        EXPECT_FALSE(result.timedOut) << answers;
        EXPECT_TRUE(result.exited) << answers;
        EXPECT_EQ(result.status, 101) << answers;
        EXPECT_EQ(ReadAll(dir + "/src"), source) << answers;
        EXPECT_EQ(ReadAll(dir + "/arc"), archive) << answers;
    }
}

} // namespace
