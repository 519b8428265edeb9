// The dialogue's file layer writing runs of bytes in one call: what lands in
// the file, and what a call that stores fewer bytes or none reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "platform/error_codes.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "temp_file.h"

namespace {

// Runs of 0 to 3 bytes cut from text, one behind the other.
std::vector<ByteRun> RunsOf(const std::vector<uint8_t>& text, int count)
{
    std::vector<ByteRun> runs;
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
        const size_t n = std::min<size_t>(static_cast<size_t>(i % 4), text.size() - at);
        runs.push_back(ByteRun{text.data() + at, n});
        at += n;
    }
    return runs;
}

size_t Total(const std::vector<ByteRun>& runs)
{
    size_t n = 0;
    for (const ByteRun& run : runs) n += run.n;
    return n;
}

TEST(FileRuns, WritesEveryRunInOrderAlsoPastOneCallsRunsAndSkipsEmptyOnes)
{
    std::vector<uint8_t> text(8000);
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>('a' + i * 7 % 26);
    // Fewer runs than a call takes, more than one takes, more than two, none
    // but empty ones.
    for (const int count : {5, maxWriteRuns, maxWriteRuns + 1, 2 * maxWriteRuns + 300}) {
        SCOPED_TRACE(count);
        const std::vector<ByteRun> runs = RunsOf(text, count);
        TempFile out("file_runs_test.out");
        ASSERT_GE(out.handle.fd, 0);
        ASSERT_EQ(WriteRuns(out.handle, runs.data(), static_cast<int>(runs.size())), 0);
        EXPECT_EQ(out.Bytes(), std::vector<uint8_t>(text.begin(), text.begin() + Total(runs)));
    }
    TempFile out("file_runs_test.out");
    const std::vector<ByteRun> empty(3, ByteRun{text.data(), 0});
    EXPECT_EQ(WriteRuns(out.handle, empty.data(), 3), 0);
    EXPECT_TRUE(out.Bytes().empty());
}

TEST(FileRuns, ACallThatStoresFewerOrNoneReportsWhatASingleWriteWould)
{
    std::vector<uint8_t> text(3000, 'x');
    const std::vector<ByteRun> runs = RunsOf(text, 2000);
    // A full device: the errno's code, as WriteBytes gives it.
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    EXPECT_EQ(WriteRuns(FileHandle{full}, runs.data(), static_cast<int>(runs.size())),
              RuntimeCodeOf(ENOSPC, IoKind::Changes));
    close(full);
    // A file size limit inside the runs: the call stores part of them.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    rlimit small = before;
    small.rlim_cur = 1000;
    TempFile out("file_runs_test.out");
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int code = WriteRuns(out.handle, runs.data(), static_cast<int>(runs.size()));
    setrlimit(RLIMIT_FSIZE, &before);
    EXPECT_EQ(code, ErrorShortWrite);
    EXPECT_EQ(out.Bytes().size(), 1000u);
}

} // namespace
