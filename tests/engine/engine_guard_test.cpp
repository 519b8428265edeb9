// What the engine guards against: a source that changes between the
// counting and the coding pass (its archive would restore wrong bytes with
// success reported at both ends), and bytes behind a coded stream written
// beyond the stored size before the length fix cuts them.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "archive/archive_header.h"
#include "archive/dialogue_engine.h"
#include "archive/engine.h"
#include "fuzz/in_process.h"
#include "platform/fatal.h"
#include "vexlan.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>("the source of it all\n"[(i * 7 + i / 13) % 21]);
    return b;
}

Bytes Noise(size_t n)
{
    Bytes b(n);
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(x >> 24);
    }
    return b;
}

struct Change {
    const char* name;
    void (*apply)(const std::string& path, size_t n);
    int64_t sizeClaimed; // added to the size the head records
};

void Overwrite(const std::string& path, size_t n)
{
    // Same length, other bytes in the middle.
    int fd = open(path.c_str(), O_WRONLY);
    const Bytes other(1000, 'z');
    ASSERT_EQ(pwrite(fd, other.data(), other.size(), static_cast<off_t>(n / 2)), 1000);
    close(fd);
}

// Two pairs of bytes exchanged: the length and every count stay as they were.
void Swap(const std::string& path, size_t n)
{
    int fd = open(path.c_str(), O_RDWR);
    for (size_t at : {n / 3, 2 * n / 3}) {
        uint8_t pair[2] = {0, 0};
        // The first two neighbours from there that differ, so that the swap changes the file.
        for (; pair[0] == pair[1]; ++at) ASSERT_EQ(pread(fd, pair, 2, static_cast<off_t>(at)), 2);
        const uint8_t swapped[2] = {pair[1], pair[0]};
        ASSERT_EQ(pwrite(fd, swapped, 2, static_cast<off_t>(at - 1)), 2);
    }
    close(fd);
}

void Cut(const std::string& path, size_t n)
{
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(n / 2)), 0);
}

void Grow(const std::string& path, size_t)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    const Bytes more(5000, 'e');
    ASSERT_EQ(write(fd, more.data(), more.size()), 5000);
    close(fd);
}

void Nothing(const std::string&, size_t)
{
}

struct FileOutput {
    int fd;
};

vx_status WriteToFile(void* context, const uint8_t* bytes, size_t n)
{
    const int fd = static_cast<FileOutput*>(context)->fd;
    return write(fd, bytes, n) == static_cast<ssize_t>(n) ? vx_status{VX_OK, 0}
                                                          : vx_status{VX_ERROR_OUTPUT, errno};
}

// A source that changes between the counting and the coding pass would give
// an archive that restores bytes it never held, with success reported at
// both ends: the coding pass must refuse it, for the coded methods and the
// stored one alike, also when the change keeps every byte count.
TEST(EngineGuard, ASourceThatChangedAfterCountingIsRefused)
{
    const Change changes[] = {
        {"written in place", Overwrite, 0},
        {"two pairs swapped", Swap, 0},
        {"cut", Cut, 0},
        {"grown", Grow, 0},
        {"holding fewer bytes than its size says", Nothing, 4096},
        {"unchanged", Nothing, 0},
    };
    const size_t n = 3000000;
    vx_context* context = vx_create();
    ASSERT_NE(context, nullptr);
    SetEngineTuning(context, EngineTuning{0, 0, 1, 0});
    for (bool stored : {false, true}) {
        for (int threads : {1, 4}) {
            vx_set_threads(context, threads);
            for (const Change& change : changes) {
                SCOPED_TRACE(std::string(change.name) + (stored ? ", stored" : ", coded") + ", threads " +
                             std::to_string(threads));
                const std::string sourcePath = WorkPath("changing");
                const std::string archivePath = WorkPath("changing.vx");
                const Bytes source = stored ? Noise(n) : Text(n);
                ASSERT_TRUE(WriteAll(sourcePath, source.data(), source.size()));
                const int in = open(sourcePath.c_str(), O_RDONLY);
                FileOutput out{open(archivePath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644)};
                const EngineInput input{in, nullptr, 0, static_cast<int64_t>(n), false};
                SourceMeasure measure;
                ASSERT_EQ(MeasureSource(context, input, &measure).code, VX_OK);
                EXPECT_EQ(measure.counted, static_cast<int64_t>(n));
                static CodeTable normal;
                static CodeTable variation;
                const int64_t normalBits = CodesFor(context, measure.normalCounts, &normal);
                const int64_t variationBits = CodesFor(context, measure.variationCounts, &variation);
                const PackMethod method = ChooseMethod(static_cast<int64_t>(n), normalBits, variationBits);
                ASSERT_EQ(method, stored ? NonCompression : Normal);
                ArchiveHeader head{};
                std::memcpy(head.signature, archiveSignature, 4);
                head.method = method;
                head.counts = measure.normalCounts;
                head.sourceSize = static_cast<int32_t>(n + change.sizeClaimed);
                change.apply(sourcePath, n);
                const vx_status s =
                    WriteArchiveData(context, input, EngineOutput{WriteToFile, nullptr, &out, nullptr}, head,
                                     static_cast<int64_t>(n + change.sizeClaimed), normal,
                                     EngineProgress{nullptr, nullptr, nullptr, nullptr});
                close(in);
                close(out.fd);
                const int64_t whole = stored ? static_cast<int64_t>(n) : normalBits / 8 + 1;
                if (change.apply == Nothing && change.sizeClaimed == 0) {
                    EXPECT_EQ(s.code, VX_OK);
                    EXPECT_EQ(SizeOf(archivePath), whole);
                } else {
                    EXPECT_EQ(s.code, VX_ERROR_CHANGED);
                    EXPECT_LT(SizeOf(archivePath), whole)
                        << "a complete archive of bytes the file never held";
                }
            }
        }
    }
    vx_free(context);
}

// An archive that claims 10 bytes, followed by megabytes of stream: the
// restored file never grows past 10 bytes, even for a moment, so a small
// file size limit (or a small disk) is no obstacle.
TEST(EngineGuard, BytesBehindTheStoredSizeAreNeverWritten)
{
    const Bytes source = Text(5000);
    const std::string sourcePath = WorkPath("small");
    const std::string archivePath = WorkPath("small.vx");
    ASSERT_TRUE(WriteAll(sourcePath, source.data(), source.size()));
    ASSERT_FALSE(RunPack(sourcePath, archivePath).fatal);
    Bytes archive;
    ASSERT_TRUE(ReadAll(archivePath, archive));
    ASSERT_EQ(archive[4], Normal);
    const int32_t claimed = 10;
    std::memcpy(archive.data() + 1030, &claimed, 4);
    const Bytes stream(archive.begin() + codedHeadSize, archive.end());
    while (archive.size() < 6000000) archive.insert(archive.end(), stream.begin(), stream.end());
    ASSERT_TRUE(WriteAll(archivePath, archive.data(), archive.size()));

    std::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    for (int threads : {1, 4}) {
        SetEngineThreads(threads);
        rlimit small = before;
        small.rlim_cur = 65536;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const InProcessRun run = RunUnpack(archivePath, WorkPath("small.out"));
        setrlimit(RLIMIT_FSIZE, &before);
        EXPECT_FALSE(run.fatal) << "code " << run.code << " threads " << threads;
        Bytes restored;
        ASSERT_TRUE(ReadAll(WorkPath("small.out"), restored));
        EXPECT_EQ(restored, Bytes(source.begin(), source.begin() + claimed));
    }
    SetEngineThreads(0);
}

} // namespace
