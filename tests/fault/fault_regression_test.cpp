// Failed checks that must not pass in silence. Before emptying a destination
// the file layer asks whether it is the very file being read and whether it
// is a regular file, and before the unpacker's length fix whether the
// restored file is a regular one. When such a query fails, the run must not
// go on as if the answer were "no": that empties the source named as its own
// destination, keeps the old tail of a longer destination, or leaves the
// bytes decoded from padding in the restored file.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

#include "fault_support.h"

namespace {

std::vector<Call> Traced(const std::string& dir, const std::string& input)
{
    const std::string log = dir + "/trace.log";
    std::remove(log.c_str());
    RunVexlan(dir, FaultRun(input, "", FaultEnv("", 0, 0, false, "files", log)));
    return ReadCallLog(log);
}

// The family index of the n-th (1-based) fstat on fd after call number from.
long FstatAfter(const std::vector<Call>& calls, size_t from, int fd, int n)
{
    for (size_t i = from + 1; i < calls.size(); ++i) {
        if (calls[i].op == "fstat" && calls[i].counted && calls[i].fd == fd && --n == 0)
            return calls[i].index;
    }
    return 0;
}

// The index of the n-th open of name, or calls.size().
size_t OpenOf(const std::vector<Call>& calls, const std::string& name, int n)
{
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].op == "open" && calls[i].path == name && calls[i].result >= 0 && --n == 0) return i;
    }
    return calls.size();
}

bool ReportsAFailure(const ProgramResult& result)
{
    return result.status != 0 || result.output.find("Error : ") != std::string::npos;
}

TEST(FaultRegression, FailedIdentityCheckDoesNotEmptyTheSource)
{
    const std::string dir = FreshWorkDir("identity-check");
    const std::string data = TextBytes(30000, 0x1357);
    WriteAll(dir + "/data.bin", data);
    const std::string input = Answers('z', "data.bin", "data.bin");

    const std::vector<Call> calls = Traced(dir, input);
    ASSERT_TRUE(SameBytes(ReadAll(dir + "/data.bin"), data)) << "packing a file onto itself changed it";
    const size_t again = OpenOf(calls, "data.bin", 2);
    ASSERT_LT(again, calls.size()) << "the destination is not opened";
    const long check = FstatAfter(calls, again, static_cast<int>(calls[again].result), 1);
    ASSERT_GT(check, 0) << "no check of the opened destination";

    ProgramResult result =
        RunVexlan(dir, FaultRun(input, "", FaultEnv("fstat", check, EIO, false, "files", "")));
    EXPECT_TRUE(SameBytes(ReadAll(dir + "/data.bin"), data))
        << "a failed identity check let the source be emptied and overwritten";
    EXPECT_TRUE(ReportsAFailure(result));
    RemoveTree(dir);
}

TEST(FaultRegression, FailedTypeCheckDoesNotKeepTheOldTail)
{
    const std::string dir = FreshWorkDir("type-check-empty");
    WriteAll(dir + "/data.bin", TextBytes(30000, 0x2468));
    const std::string input = Answers('z', "data.bin", "archive.vx");
    ASSERT_EQ(RunVexlan(dir, PlainRun(input)).status, 0);
    const std::string good = ReadAll(dir + "/archive.vx");
    const std::string old(200000, 'X');

    WriteAll(dir + "/archive.vx", old);
    const std::vector<Call> calls = Traced(dir, input);
    ASSERT_TRUE(SameBytes(ReadAll(dir + "/archive.vx"), good)) << "an existing destination is not replaced";
    const size_t opened = OpenOf(calls, "archive.vx", 1);
    ASSERT_LT(opened, calls.size());
    // The identity check asks about the destination first, the type check second.
    const long check = FstatAfter(calls, opened, static_cast<int>(calls[opened].result), 2);
    ASSERT_GT(check, 0) << "no type check of the destination";

    WriteAll(dir + "/archive.vx", old);
    ProgramResult result =
        RunVexlan(dir, FaultRun(input, "", FaultEnv("fstat", check, EIO, false, "files", "")));
    if (!ReportsAFailure(result)) {
        EXPECT_TRUE(SameBytes(ReadAll(dir + "/archive.vx"), good))
            << "a failed type check left the old destination unemptied, yet the run reported success";
    }
    RemoveTree(dir);
}

TEST(FaultRegression, FailedTypeCheckDoesNotSkipTheLengthFix)
{
    const std::string dir = FreshWorkDir("type-check-length");
    // Restored bytes are written up to the stored size and no further, so
    // the length fix has nothing to cut after a clean stream; a failed query
    // before it must still not pass for success.
    const std::string data = TextBytes(3000, 0x1234);
    WriteAll(dir + "/data.bin", data);
    ASSERT_EQ(RunVexlan(dir, PlainRun(Answers('z', "data.bin", "archive.vx"))).status, 0);
    const std::string input = Answers('u', "archive.vx", "restored.bin");
    const std::vector<Call> calls = Traced(dir, input);
    ASSERT_TRUE(SameBytes(ReadAll(dir + "/restored.bin"), data));
    const size_t opened = OpenOf(calls, "restored.bin", 1);
    ASSERT_LT(opened, calls.size());
    const int fd = static_cast<int>(calls[opened].result);
    long check = 0; // the last fstat on the restored file: before its length fix
    for (size_t i = opened + 1; i < calls.size(); ++i) {
        if (calls[i].op == "fstat" && calls[i].fd == fd) check = calls[i].index;
    }
    ASSERT_GT(check, 0);

    std::remove((dir + "/restored.bin").c_str());
    ProgramResult result =
        RunVexlan(dir, FaultRun(input, "", FaultEnv("fstat", check, EIO, false, "files", "")));
    EXPECT_TRUE(ReportsAFailure(result)) << "a failed type check before the length fix passed in silence";
    if (!ReportsAFailure(result)) {
        EXPECT_TRUE(SameBytes(ReadAll(dir + "/restored.bin"), data))
            << "a failed type check skipped the length fix, yet the run reported success";
    }
    RemoveTree(dir);
}

// A file whose size query claims more bytes than it holds (many files under
// /sys say 4096 and hold a line): the size goes into the head, the counts
// hold the few bytes read. Such an archive would restore the line and then
// zeros, with success reported; the coding pass sees the difference.
TEST(FaultRegression, AFileHoldingFewerBytesThanItsSizeGivesNoArchive)
{
    const std::string file = "/sys/kernel/mm/transparent_hugepage/enabled";
    struct stat st;
    if (stat(file.c_str(), &st) != 0 || st.st_size != 4096 || ReadAll(file).size() >= 1285) {
        GTEST_SKIP() << file << " is not a file that claims 4096 bytes and holds fewer here";
    }
    const std::string dir = FreshWorkDir("size-claims-more");
    ProgramResult result = RunVexlan(dir, PlainRun(Answers('z', file, "claims.vx")));
    EXPECT_EQ(result.status, 154);
    EXPECT_NE(result.output.find("Using normal method..."), std::string::npos);
    EXPECT_NE(result.output.find("Runtime error 154 at 0002:0013.\r\n"), std::string::npos) << result.output;
    EXPECT_EQ(ReadAll(dir + "/claims.vx"), "") << "an archive that restores wrong bytes was left";
    RemoveTree(dir);
}

} // namespace
