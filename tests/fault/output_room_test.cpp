// Disk room of the dialogue's destinations. Room is reserved ahead for the
// size a destination will have; whatever way the run ends, the file must not
// hold more disk than its bytes: a complete run reserved exactly, a head that
// claims more than its stream can restore gets no room for it, and a run
// that fails part way gives back what it had not written.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <sys/stat.h>

#include "fault_support.h"
#include "little_endian.h"

namespace {

// Room a file of this size may hold beyond its bytes: its last block and
// some slack for file systems with larger units.
constexpr int64_t slack = 64 * 1024;

::testing::AssertionResult HoldsNoMoreThanItsBytes(const std::string& path)
{
    struct stat facts {};
    if (stat(path.c_str(), &facts) != 0) return ::testing::AssertionFailure() << path << " is missing";
    const int64_t held = static_cast<int64_t>(facts.st_blocks) * 512;
    if (held <= facts.st_size + slack) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << path << " holds " << held << " bytes of disk for " << facts.st_size << " bytes";
}

ProgramResult Dialogue(const std::string& dir, char operation, const std::string& source,
                       const std::string& destination, const std::vector<std::string>& faultEnv = {})
{
    const std::string answers = Answers(operation, source, destination);
    ProgramRun run = faultEnv.empty() ? PlainRun(answers) : FaultRun(answers, "", faultEnv);
    run.timeoutSeconds = 60;
    return RunVexlan(dir, run);
}

struct Source {
    const char* name;
    std::string bytes;
    const char* method;
};

TEST(OutputRoom, ACompleteRunKeepsNoMoreDiskThanItsBytes)
{
    const std::string dir = FreshWorkDir("room-complete");
    const Source sources[] = {
        {"text", TextBytes(3 << 20, 0x5151), "Using normal method..."},
        {"walk", WalkBytes(3 << 20, 0x5252), "Using variation method..."},
        {"noise", NoiseBytes(3 << 20, 0x5353), "Using non-compression method..."},
    };
    for (const Source& s : sources) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::string(s.name) + (existing ? ", over a longer file" : ", new files"));
            WriteAll(dir + "/in", s.bytes);
            std::remove((dir + "/in.vx").c_str());
            std::remove((dir + "/out").c_str());
            if (existing) {
                WriteAll(dir + "/in.vx", std::string(5 << 20, 'x'));
                WriteAll(dir + "/out", std::string(5 << 20, 'x'));
            }
            const ProgramResult packed = Dialogue(dir, 'z', "in", "in.vx");
            ASSERT_EQ(packed.status, 0);
            ASSERT_NE(packed.output.find(s.method), std::string::npos) << packed.output;
            const ProgramResult restored = Dialogue(dir, 'u', "in.vx", "out");
            ASSERT_EQ(restored.status, 0);
            ASSERT_TRUE(SameBytes(ReadAll(dir + "/out"), s.bytes));
            EXPECT_TRUE(HoldsNoMoreThanItsBytes(dir + "/in.vx"));
            EXPECT_TRUE(HoldsNoMoreThanItsBytes(dir + "/out"));
        }
    }
    RemoveTree(dir);
}

// The archive of sourceBytes of text under a head that claims more: as many
// bytes as its stream has bits (which the stream could hold, but does not
// restore), else 64 MiB (which it cannot hold). Empty when packing fails.
std::string ClaimingArchive(const std::string& dir, size_t sourceBytes, bool bytePerStreamBit)
{
    WriteAll(dir + "/in", TextBytes(sourceBytes, 0x5454));
    std::remove((dir + "/in.vx").c_str());
    if (Dialogue(dir, 'z', "in", "in.vx").status != 0) return "";
    std::string archive = ReadAll(dir + "/in.vx");
    if (archive.size() <= 1034) return "";
    const auto streamBits = static_cast<int64_t>(archive.size() - 1034) * 8;
    const int64_t claimed = bytePerStreamBit ? streamBits : int64_t{64} << 20;
    if (claimed > INT32_MAX) return "";
    PutLittle32(reinterpret_cast<uint8_t*>(&archive[1030]), static_cast<uint32_t>(claimed));
    return archive;
}

// The restored file still gets the size its head names, as zeros past what
// the stream restored, but no disk for those zeros: whether the stream could
// never hold that many bytes, or could but ran out first.
struct Claim {
    const char* name;
    size_t sourceBytes;
    bool bytePerStreamBit;
};

const Claim claims[] = {
    {"more than the stream can hold", 20000, false},
    {"what the stream could hold", 1 << 20, true},
};

TEST(OutputRoom, AHeadThatClaimsMoreThanItsStreamRestoresGetsNoRoomForTheRest)
{
    const std::string dir = FreshWorkDir("room-claim");
    for (const Claim& c : claims) {
        SCOPED_TRACE(c.name);
        const std::string archive = ClaimingArchive(dir, c.sourceBytes, c.bytePerStreamBit);
        ASSERT_FALSE(archive.empty());
        const int64_t claimed = ReadLittle32(archive, 1030);
        ASSERT_GT(claimed, static_cast<int64_t>(c.sourceBytes) + 2 * slack);
        WriteAll(dir + "/claims.vx", archive);
        std::remove((dir + "/out").c_str());

        const ProgramResult restored = Dialogue(dir, 'u', "claims.vx", "out");
        ASSERT_EQ(restored.status, 0);
        EXPECT_NE(restored.output.find("is damaged"), std::string::npos) << restored.output;
        EXPECT_EQ(SizeOf(dir + "/out"), claimed);
        struct stat facts {};
        ASSERT_EQ(stat((dir + "/out").c_str(), &facts), 0);
        EXPECT_LE(static_cast<int64_t>(facts.st_blocks) * 512, static_cast<int64_t>(c.sourceBytes) + slack)
            << "the zeros past what the stream restored got disk";
    }
    RemoveTree(dir);
}

// A break that comes while the room is being given back, inside the
// procedure that gives it back, still finds it to give back.
TEST(OutputRoom, ABreakWhileTheRoomGoesBackStillGivesItBack)
{
    const std::string dir = FreshWorkDir("room-break-inside");
    const std::string archive = ClaimingArchive(dir, 1 << 20, true);
    ASSERT_FALSE(archive.empty());
    WriteAll(dir + "/claims.vx", archive);

    // The size query that starts giving back the room: the last one on the
    // destination before its first cut.
    const std::string log = dir + "/.log";
    std::remove(log.c_str());
    ASSERT_EQ(Dialogue(dir, 'u', "claims.vx", "out", FaultEnv("", 0, 0, false, "files", log)).status, 0);
    const std::string restored = ReadAll(dir + "/out");
    const std::vector<Call> calls = ReadCallLog(log);
    int destination = -1;
    long query = 0;
    for (const Call& c : calls) {
        if (c.op == "open" && c.path == "out" && c.result >= 0) destination = static_cast<int>(c.result);
        if (c.fd != destination || destination < 0 || !c.counted) continue;
        if (c.op == "fstat") query = c.index;
        if (c.op == "ftruncate") break;
    }
    ASSERT_GT(query, 0) << "no size query on the destination before its cut";

    std::remove((dir + "/out").c_str());
    std::vector<std::string> env = FaultEnv("fstat", query, 1, false, "files", log);
    env.push_back("VEXLAN_FAULT_RAISE=" + std::to_string(SIGINT));
    const ProgramResult broken = Dialogue(dir, 'u', "claims.vx", "out", env);
    ASSERT_TRUE(broken.exited);
    EXPECT_EQ(broken.status, 255);
    const std::string kept = ReadAll(dir + "/out");
    EXPECT_GT(kept.size(), 0u);
    EXPECT_LT(kept.size(), restored.size()) << "the break came after the file was lengthened";
    EXPECT_TRUE(SameBytes(kept, restored.substr(0, kept.size()))) << "the destination is not a prefix";
    EXPECT_TRUE(HoldsNoMoreThanItsBytes(dir + "/out"));
    RemoveTree(dir);
}

struct EarlyEnd {
    const char* name;
    char operation;
    long failingWrite; // among the writes to files
};

// Packing writes the head in two writes before the data.
const EarlyEnd earlyEnds[] = {
    {"packing", 'z', 4},
    {"unpacking", 'u', 2},
};

TEST(OutputRoom, ARunEndedByAFailedWriteGivesBackWhatItDidNotWrite)
{
    const std::string dir = FreshWorkDir("room-failed");
    const std::string data = TextBytes(8 << 20, 0x5555);
    WriteAll(dir + "/in", data);
    ASSERT_EQ(Dialogue(dir, 'z', "in", "in.vx").status, 0);
    for (const EarlyEnd& e : earlyEnds) {
        SCOPED_TRACE(e.name);
        const bool packing = e.operation == 'z';
        const std::string destination = packing ? "partial.vx" : "partial";
        std::remove((dir + "/" + destination).c_str());
        const ProgramResult result =
            Dialogue(dir, e.operation, packing ? "in" : "in.vx", destination,
                     FaultEnv("write", e.failingWrite, EIO, false, "files", dir + "/.log"));
        EXPECT_EQ(result.status, ExpectedCode(EIO, "write"));
        EXPECT_NE(result.output.find("Runtime error"), std::string::npos) << result.output;
        const int64_t kept = SizeOf(dir + "/" + destination);
        EXPECT_GT(kept, 0) << "no write went through before the failed one";
        EXPECT_LT(kept, packing ? SizeOf(dir + "/in.vx") : static_cast<int64_t>(data.size()));
        EXPECT_TRUE(HoldsNoMoreThanItsBytes(dir + "/" + destination));
    }
    RemoveTree(dir);
}

} // namespace
