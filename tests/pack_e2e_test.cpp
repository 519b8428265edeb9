// The packer through the real program: console output and archive bytes.
#include <gtest/gtest.h>

#include <random>

#include "archive_fixture.h"
#include "program_runner.h"

namespace {

std::string Random(size_t size, uint32_t start)
{
    std::mt19937 random(start);
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    return bytes;
}

// A coded archive whose counts are all 0 but counts[symbol] = size.
std::string OneSymbolArchive(int method, int symbol, uint32_t size, const std::string& stream)
{
    std::string archive = std::string("VXPK") + static_cast<char>(method) + '\0';
    for (int s = 0; s < 256; ++s) archive += Little32(s == symbol ? size : 0);
    return archive + Little32(size) + stream;
}

std::string PackOutput(const std::string& methodLine, const std::string& gauge, const std::string& rate)
{
    return banner + question + names +
           Lines({"Packing...", "Source      : src", "Destination : dst.vxp", "Trying normal method...",
                  "Trying variation method...", methodLine}) +
           gauge + "\r\n" + Lines({"Taux : " + rate}) + farewell;
}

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
    for (size_t i = 0; i < incrementing.size(); ++i) incrementing[i] = static_cast<char>(i + 1);
    const std::string random1284 = Random(1284, 1);
    const std::string random25000 = Random(25000, 2);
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
        {"200000 random bytes", Random(200000, 3), "", "", 200006},
        {"10000 equal bytes end with an empty block", std::string(10000, 'x'),
         PackOutput("Using normal method...", Gauge({10, 10}), "89.65 %"),
         OneSymbolArchive(0, 'x', 10000, std::string(1, '\0')), 1035},
    };
    for (const PackCase& c : cases) {
        std::string dir = FreshDirectory("pack");
        WriteFileBytes(dir + "/src", c.source);
        RunResult run = RunProgram(dir, "z\nsrc\ndst.vxp\n");
        EXPECT_EQ(run.status, 0) << c.name;
        if (!c.output.empty()) {
            EXPECT_EQ(run.output, c.output) << c.name;
        }
        std::string archive = ReadFileBytes(dir + "/dst.vxp");
        if (!c.archive.empty()) {
            EXPECT_EQ(archive, c.archive) << c.name;
        }
        EXPECT_EQ(archive.size(), c.archiveSize) << c.name;
        EXPECT_EQ(ReadFileBytes(dir + "/src"), c.source) << c.name;
    }
}

TEST(Packer, StoredSourceWhoseRateRoundsToZeroKeepsTheMinusSign)
{
    std::string dir = FreshDirectory("pack-minus-zero");
    WriteFileBytes(dir + "/src", Random(200000, 3));
    RunResult run = RunProgram(dir, "z\nsrc\ndst.vxp\n");
    EXPECT_NE(run.output.find("\r\nTaux : -0.00 %\r\n"), std::string::npos);
}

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
        std::string dir = FreshDirectory("pack-create");
        WriteFileBytes(dir + "/src", std::string(5000, 'a'));
        RunResult run = RunProgram(dir, "z\nsrc\n" + c.destination + "\n");
        std::string expected = banner + question + names +
                               Lines({"Packing...", "Source      : src", "Destination : " + c.destination}) +
                               c.lastLines + farewell;
        EXPECT_EQ(run.output, expected) << c.name;
        EXPECT_EQ(run.status, 0);
    }
}

TEST(Packer, RefusesToWriteOntoItsOwnSource)
{
    for (const std::string destination : {"src", "./src", "link"}) {
        std::string dir = FreshDirectory("pack-self");
        const std::string source = Random(30000, 9);
        WriteFileBytes(dir + "/src", source);
        ASSERT_EQ(link((dir + "/src").c_str(), (dir + "/link").c_str()), 0);
        RunResult run = RunProgram(dir, "z\nsrc\n" + destination + "\n");
        EXPECT_NE(run.output.find("Error : can't create " + destination + " !\r\n"), std::string::npos)
            << destination;
        EXPECT_EQ(ReadFileBytes(dir + "/src"), source) << destination;
    }
}

TEST(Packer, ReadOnlySourceCannotBeOpened)
{
    std::string dir = FreshDirectory("pack-readonly");
    WriteFileBytes(dir + "/src", std::string(3000, 'r'));
    chmod((dir + "/src").c_str(), 0444);
    std::vector<std::string> prefix;
    if (geteuid() == 0) {
        // Root opens a 0444 file for writing anyway: run as nobody instead.
        if (std::system("command -v setpriv >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "running as root without setpriv";
        chmod(dir.c_str(), 0777);
        prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    RunResult run = RunProgram(dir, "z\nsrc\ndst.vxp\n", "", prefix);
    EXPECT_EQ(run.output, banner + question + names +
                              Lines({"Packing...", "Source      : src", "Destination : dst.vxp",
                                     "Error : can't open src !"}) +
                              farewell);
    EXPECT_FALSE(FileExists(dir + "/dst.vxp"));
}

TEST(Packer, FullDiskIsFatal101)
{
    std::string dir = FreshDirectory("pack-full");
    WriteFileBytes(dir + "/src", Random(50000, 4));
    RunResult run = RunProgram(dir, "z\nsrc\n/dev/full\n");
    EXPECT_EQ(run.status, 101);
    EXPECT_NE(run.output.find("Using non-compression method...\r\nRuntime error 101 at 0002:0008.\r\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("Thanks"), std::string::npos);
}

TEST(Packer, ConsoleThatCannotBeWrittenIsFatal101)
{
    std::string dir = FreshDirectory("pack-console-full");
    WriteFileBytes(dir + "/src", std::string(3000, 'c'));
    RunResult run = RunProgram(dir, "z\nsrc\ndst.vxp\n", "/dev/full");
    EXPECT_EQ(run.status, 101);
}

} // namespace

namespace {

// Runs a shell command line in dir; returns its exit status.
int Shell(const std::string& dir, const std::string& line)
{
    std::string command = "cd '" + dir + "' && " + line;
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Packer, ClosedStandardOutputNeverWritesIntoTheFiles)
{
    for (const char* answers : {"z\\nsrc\\narc\\n", "u\\narc\\nout\\n"}) {
        std::string dir = FreshDirectory("closed-stdout");
        const std::string source = Random(2000000, 21);
        WriteFileBytes(dir + "/src", source);
        ASSERT_EQ(RunProgram(dir, "z\nsrc\narc\n").status, 0);
        const std::string archive = ReadFileBytes(dir + "/arc");
        int status = Shell(dir, std::string("printf '") + answers + "' | '" + VEXLAN_BINARY + "' >&-");
        EXPECT_EQ(status, 101) << answers;
        EXPECT_EQ(ReadFileBytes(dir + "/src"), source) << answers;
        EXPECT_EQ(ReadFileBytes(dir + "/arc"), archive) << answers;
    }
}

} // namespace
