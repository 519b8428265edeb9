// What the engine guards against: a source that changes between the
// counting and the coding pass (its archive would restore wrong bytes with
// success reported at both ends), and bytes behind a coded stream written
// beyond the stored size before the length fix cuts them.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "archive/archive_header.h"
#include "archive/engine.h"
#include "archive/pack.h"
#include "fuzz/in_process.h"
#include "platform/fatal.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>("the source of it all\n"[(i * 7 + i / 13) % 21]);
    return b;
}

struct Change {
    const char* name;
    void (*apply)(const std::string& path, size_t n);
    int64_t sizeClaimed; // added to the size the head records
};

void Overwrite(const std::string& path, size_t n)
{
    // Same length, other bytes in the middle: only the counts can tell.
    int fd = open(path.c_str(), O_WRONLY);
    const Bytes other(1000, 'z');
    ASSERT_EQ(pwrite(fd, other.data(), other.size(), static_cast<off_t>(n / 2)), 1000);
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

TEST(EngineGuard, ASourceThatChangedAfterCountingGivesNoArchive)
{
    const Change changes[] = {
        {"written in place", Overwrite, 0},
        {"cut", Cut, 0},
        {"grown", Grow, 0},
        {"holding fewer bytes than its size says", Nothing, 4096},
        {"unchanged", Nothing, 0},
    };
    const size_t n = 3000000;
    for (int threads : {1, 4}) {
        SetEngineThreads(threads);
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(change.name) + ", threads " + std::to_string(threads));
            const std::string sourcePath = WorkPath("changing");
            const std::string archivePath = WorkPath("changing.vx");
            const Bytes source = Text(n);
            ASSERT_TRUE(WriteAll(sourcePath, source.data(), source.size()));
            FileHandle in{open(sourcePath.c_str(), O_RDONLY)};
            FileHandle out{open(archivePath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644)};
            SourceMeasure measure;
            MeasureSource(in, &measure);
            ASSERT_EQ(pendingError, 0);
            EXPECT_EQ(measure.counted, static_cast<int64_t>(n));
            static CodeTable codes;
            const int64_t bits = CodesFor(measure.normalCounts, &codes);
            ASSERT_EQ(ChooseMethod(static_cast<int64_t>(n), bits, bits + 1), Normal);
            ArchiveHeader head{};
            std::memcpy(head.signature, archiveSignature, 4);
            head.method = Normal;
            head.counts = measure.normalCounts;
            head.sourceSize = static_cast<int32_t>(n + change.sizeClaimed);
            ASSERT_EQ(WriteArchiveHead(out, head).code, 0);
            change.apply(sourcePath, n);
            ASSERT_EQ(lseek(in.fd, 0, SEEK_SET), 0);
            const Outcome o =
                WriteArchiveData(in, out, head, codes, Progress{nullptr, nullptr, nullptr, nullptr});
            close(in.fd);
            close(out.fd);
            if (change.apply == Nothing && change.sizeClaimed == 0) {
                EXPECT_EQ(o.code, 0);
                EXPECT_EQ(SizeOf(archivePath), static_cast<int64_t>(codedHeadSize + bits / 8 + 1));
            } else {
                EXPECT_EQ(o.code, ErrorSourceChanged);
                EXPECT_EQ(SizeOf(archivePath), 0) << "an archive that restores wrong bytes was left";
            }
        }
    }
    SetEngineThreads(0);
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
