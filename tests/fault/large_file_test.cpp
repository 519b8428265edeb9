// Sources around 2 GiB, the limit of the archive's signed 32-bit sizes. Just
// above it a source cannot be described by a coded archive and is stored;
// just below it a source of mostly zeros is coded. Both must come back byte
// for byte. The sources are sparse, the archive and the restored file are not:
// each case needs several GiB of free disk and is skipped without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "fault_support.h"
#include "little_endian.h"

namespace {

// Packs and unpacks files on either side of 2^31 bytes and checks the archive's layout, the
// console text and the restored bytes. Each test makes a work directory, measures its free room,
// builds a source, packs it, inspects the archive, then unpacks and compares. The steps hand files
// to each other through that directory, so an ASSERT stops the test before a later step relies on
// a bad file. Files are compared in pieces and never loaded whole.
constexpr int64_t twoGiB = int64_t{1} << 31;

// A skip or a failed ASSERT returns from the test body at once, so removal is left to a
// destructor; a last statement would not be reached and several GiB would stay behind.
struct RemoveAtEnd {
    std::string dir;
    ~RemoveAtEnd()
    {
        RemoveTree(dir);
    }
};

// f_bavail counts the blocks open to unprivileged processes, in units of f_frsize; both are
// widened before they are multiplied. A failed query gives 0, which makes the caller skip.
int64_t FreeBytes(const std::string& dir)
{
    struct statvfs fs;
    if (statvfs(dir.c_str(), &fs) != 0) return 0;
    return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
}

// A sparse file of size bytes: zeros but for text at its start, in its middle
// and at its end.
bool MakeSparseSource(const std::string& path, int64_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, size) == 0;
    // The last text starts 70001 bytes before the end and so ends exactly at size, without
    // lengthening the file. A size below 70001 would give a negative offset.
    const int64_t places[] = {0, size / 2 + 12345, size - 70001};
    uint32_t start = 0x7777;
    for (int64_t at : places) {
        const std::string text = TextBytes(70001, start++);
        ok = ok && pwrite(fd, text.data(), text.size(), at) == static_cast<ssize_t>(text.size());
    }
    return close(fd) == 0 && ok;
}

// Compares length bytes of two files, from offsets a and b, by streaming.
::testing::AssertionResult SameStream(const std::string& pathA, int64_t a, const std::string& pathB,
                                      int64_t b, int64_t length)
{
    int fa = open(pathA.c_str(), O_RDONLY | O_CLOEXEC);
    int fb = open(pathB.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> x(1 << 20);
    std::vector<char> y(1 << 20);
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    // Pieces of 1 MiB, the last one shorter: 2 GiB + 5 bytes take 2048 full pieces and one of 5.
    // Bytes past length are not looked at, so the callers check the file sizes first.
    for (int64_t done = 0; done < length && fa >= 0 && fb >= 0;) {
        size_t n = static_cast<size_t>(std::min<int64_t>(length - done, int64_t{1} << 20));
        ssize_t ra = pread(fa, x.data(), n, a + done);
        ssize_t rb = pread(fb, y.data(), n, b + done);
        if (ra != static_cast<ssize_t>(n) || rb != static_cast<ssize_t>(n)) {
            result = ::testing::AssertionFailure() << "a read stopped short at offset " << done;
            break;
        }
        if (std::memcmp(x.data(), y.data(), n) != 0) {
            // memcmp found a difference within these n bytes, so the search needs no bound.
            size_t at = 0;
            while (x[at] == y[at]) ++at;
            result = ::testing::AssertionFailure()
                     << "the files differ at offset " << done + static_cast<int64_t>(at);
            break;
        }
        done += static_cast<int64_t>(n);
    }
    // Without both descriptors the loop never runs and result still says success; this turns it
    // into a failure.
    if (fa < 0 || fb < 0) result = ::testing::AssertionFailure() << "a file cannot be opened";
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return result;
}

// If no line end follows, find gives npos and the huge count makes substr run to the end of the
// output.
std::string Line(const std::string& output, const std::string& start)
{
    size_t at = output.find(start);
    if (at == std::string::npos) return "";
    return output.substr(at, output.find("\r\n", at) - at);
}

// The gauge's last redraw: all ten cells filled.
bool GaugeEndsFull(const std::string& output)
{
    static const std::string full =
        std::string(1, '[') + std::string(10, '\xFE') + std::string(1, ']') + "\r\n";
    return output.find(full) != std::string::npos;
}

ProgramResult RunLong(const std::string& dir, const std::string& answers)
{
    ProgramRun run = PlainRun(answers);
    run.timeoutSeconds = 1500; // a hang, on a slow disk
    return RunVexlan(dir, run);
}

std::string HeadOf(const std::string& path, size_t n)
{
    std::string bytes(n, '\0');
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t got = fd >= 0 ? pread(fd, bytes.data(), n, 0) : -1;
    if (fd >= 0) close(fd);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
}

TEST(LargeFile, JustOver2GiBIsStoredAndRestored)
{
    const int64_t size = twoGiB + 5;
    const std::string dir = FreshWorkDir("large-over");
    RemoveAtEnd cleanup{dir};
    const int64_t needed = (size + 6) + size + (int64_t{256} << 20);
    if (FreeBytes(dir) < needed) {
        GTEST_SKIP() << "needs " << needed / (1 << 20) << " MiB free in " << dir
                     << " (the archive and the restored "
                     << "file are not sparse), has " << FreeBytes(dir) / (1 << 20) << " MiB";
    }
    ASSERT_TRUE(MakeSparseSource(dir + "/big.bin", size));

    ProgramResult packed = RunLong(dir, Answers('z', "big.bin", "big.vx"));
    ASSERT_FALSE(packed.timedOut);
    // Only the last 200 characters are shown; the comparison keeps the unsigned subtraction from
    // wrapping on shorter output.
    ASSERT_EQ(packed.status, 0) << packed.output.substr(
        packed.output.size() > 200 ? packed.output.size() - 200 : 0);
    EXPECT_NE(packed.output.find("\r\nUsing non-compression method...\r\n"), std::string::npos);
    // 100 - 100 * (size + 6) / size is -0.00000028: it keeps its sign.
    EXPECT_EQ(Line(packed.output, "Taux : "), "Taux : -0.00 %");
    EXPECT_TRUE(GaugeEndsFull(packed.output));
    ASSERT_EQ(SizeOf(dir + "/big.vx"), size + 6);
    // The length is passed because the head ends in a zero byte; from the literal alone the string
    // would stop after 5 bytes.
    EXPECT_EQ(HeadOf(dir + "/big.vx", 6), std::string("VXPK\x02\x00", 6));
    EXPECT_TRUE(SameStream(dir + "/big.vx", 6, dir + "/big.bin", 0, size)) << "the stored bytes";

    ProgramResult unpacked = RunLong(dir, Answers('u', "big.vx", "restored.bin"));
    ASSERT_FALSE(unpacked.timedOut);
    ASSERT_EQ(unpacked.status, 0);
    EXPECT_TRUE(GaugeEndsFull(unpacked.output));
    ASSERT_EQ(SizeOf(dir + "/restored.bin"), size);
    EXPECT_TRUE(SameStream(dir + "/restored.bin", 0, dir + "/big.bin", 0, size)) << "the restored file";
}

TEST(LargeFile, JustUnder2GiBIsCodedAndRestored)
{
    // 2147479326, which still fits a signed 32-bit field, whose largest value is 2147483647.
    const int64_t size = twoGiB - 1 - 4321;
    const std::string dir = FreshWorkDir("large-under");
    RemoveAtEnd cleanup{dir};
    // Mostly zeros: a code of one bit a byte, about size / 8 bytes of archive.
    const int64_t needed = size / 4 + size + (int64_t{256} << 20);
    if (FreeBytes(dir) < needed) {
        GTEST_SKIP() << "needs " << needed / (1 << 20) << " MiB free in " << dir
                     << " (the restored file is not "
                     << "sparse), has " << FreeBytes(dir) / (1 << 20) << " MiB";
    }
    ASSERT_TRUE(MakeSparseSource(dir + "/big.bin", size));

    ProgramResult packed = RunLong(dir, Answers('z', "big.bin", "big.vx"));
    ASSERT_FALSE(packed.timedOut);
    ASSERT_EQ(packed.status, 0) << packed.output.substr(
        packed.output.size() > 200 ? packed.output.size() - 200 : 0);
    const bool coded = packed.output.find("\r\nUsing normal method...\r\n") != std::string::npos ||
                       packed.output.find("\r\nUsing variation method...\r\n") != std::string::npos;
    EXPECT_TRUE(coded) << Line(packed.output, "Using ");
    EXPECT_TRUE(GaugeEndsFull(packed.output));

    const int64_t archiveSize = SizeOf(dir + "/big.vx");
    // A coded head takes 1034 bytes: 6 at the start, 256 counts of 4 bytes up to offset 1030, then
    // 4 for the source size. The archive must be longer, as the coded stream follows.
    ASSERT_GT(archiveSize, 1034);
    EXPECT_LT(archiveSize, size / 6);
    const std::string head = HeadOf(dir + "/big.vx", 1034);
    ASSERT_EQ(head.size(), 1034u);
    EXPECT_EQ(head.substr(0, 4), "VXPK");
    EXPECT_EQ(ReadLittle32(head, 1030), static_cast<uint32_t>(size)) << "the stored source size";
    // The sum is kept in 64 bits so that wrong counts cannot wrap round to the right total.
    int64_t total = 0;
    for (size_t s = 0; s < 256; ++s) total += static_cast<int32_t>(ReadLittle32(head, 6 + 4 * s));
    EXPECT_EQ(total, size) << "the counts add up to the source size";

    char rate[64];
    // An archive of exactly one eighth of the source would give 100 - 12.5, printed as 87.50.
    const long double r =
        100.0L - 100.0L * static_cast<long double>(archiveSize) / static_cast<long double>(size);
    std::snprintf(rate, sizeof rate, "Taux : %.2Lf %%", r);
    EXPECT_EQ(Line(packed.output, "Taux : "), rate);

    ProgramResult unpacked = RunLong(dir, Answers('u', "big.vx", "restored.bin"));
    ASSERT_FALSE(unpacked.timedOut);
    ASSERT_EQ(unpacked.status, 0);
    EXPECT_TRUE(GaugeEndsFull(unpacked.output));
    // Status 0 is not enough here: unpacking an archive whose head claims too much also ends with
    // 0, after a message.
    EXPECT_EQ(unpacked.output.find("Error"), std::string::npos);
    ASSERT_EQ(SizeOf(dir + "/restored.bin"), size);
    EXPECT_TRUE(SameStream(dir + "/restored.bin", 0, dir + "/big.bin", 0, size)) << "the restored file";
}

} // namespace
