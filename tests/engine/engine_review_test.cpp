// Faults of the engine found by review, each pinned by the case that shows
// it: a failed write reports the location of the reference's write that holds
// the failing byte; a worker thread that cannot be started does not end the
// run; a source that changes while it is packed into a pipe is reported as
// changed; and a source changed at a block boundary while it is coded gives
// no archive that restores bytes it never held.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "archive/archive_header.h"
#include "archive/dialogue_engine.h"
#include "archive/engine.h"
#include "archive/sites.h"
#include "fuzz/in_process.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Operation = InProcessRun (*)(const std::string&, const std::string&);

Bytes Text(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>("etaoin shrdlu cmfwyp\n"[(i * 7 + i / 13) % 21]);
    return b;
}

Bytes Packed(const Bytes& source)
{
    const std::string from = WorkPath("review-source");
    const std::string to = WorkPath("review-archive");
    EXPECT_TRUE(WriteAll(from, source.data(), source.size()));
    RemoveTree(to);
    EXPECT_FALSE(RunPackPlain(from, to).fatal);
    Bytes archive;
    EXPECT_TRUE(ReadAll(to, archive));
    return archive;
}

// Runs operation on input with the files it writes limited to limit bytes:
// the disk fills at that byte.
InProcessRun RunLimited(Operation operation, const Bytes& input, int64_t limit)
{
    const std::string from = WorkPath("review-input");
    const std::string to = WorkPath("review-output");
    EXPECT_TRUE(WriteAll(from, input.data(), input.size()));
    RemoveTree(to);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    rlimit small = before;
    small.rlim_cur = static_cast<rlim_t>(limit);
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    InProcessRun run = operation(from, to);
    setrlimit(RLIMIT_FSIZE, &before);
    return run;
}

struct WriteFailure {
    const char* name;
    bool pack;          // pack the source, else restore the archive the reference made of it
    size_t sourceBytes; // text
    // pack: sourceBytes is where a search starts for the first text whose
    // stream is a whole number of 10000-byte blocks long
    bool wholeBlocks;
    size_t keptStream; // unpack: stream bytes kept (0: all of them)
    size_t appended;   // unpack: stream bytes appended behind it once more
    // Output byte (behind the head when packing) at which the disk fills;
    // -1: halfway into the last, partial 10000-byte block of what the
    // reference writes.
    int64_t fullAt;
    int threads;
    EngineTuning tuning;
};

// The reference writes 10000-byte blocks and then the last, partial one: a
// write that fails inside that last block reports 0021, one before it 0020.
// The engine writes many blocks at once and takes the location from where
// its write starts.
const WriteFailure writeFailures[] = {
    {"pack", true, 50000, false, 0, 0, -1, 1, {0, 0, 0, 0}},
    {"pack on 4 threads", true, 50000, false, 0, 0, -1, 4, {0, 0, 1, 0}},
    // The final byte completes the last block: the reference writes it in
    // its final, partial write, all 10000 bytes of it (0021).
    {"pack of a stream of whole blocks", true, 54000, true, 0, 0, -1, 1, {0, 0, 0, 0}},
    {"pack of a stream of whole blocks on 4 threads", true, 54000, true, 0, 0, -1, 4, {0, 0, 1, 0}},
    {"unpack", false, 25000, false, 0, 0, -1, 1, {0, 0, 0, 0}},
    {"unpack on 4 threads", false, 25000, false, 0, 0, -1, 4, {0, 0, 1, 0}},
    // The restored bytes fill their last block exactly: it is a full
    // block's write (0020).
    {"unpack of a held block the stream fills exactly", false, 30000, false, 0, 0, -1, 1, {0, 0, 0, 0}},
    {"unpack of a lone symbol's archive", false, 0, false, 0, 0, -1, 1, {0, 0, 0, 0}},
    // The reference's last block is that of the bytes the stream gave, not
    // that of the stored size.
    {"unpack of a stream cut short", false, 50000, false, 6000, 0, -1, 1, {0, 0, 0, 0}},
    // With bytes behind the stream the reference restores the block
    // [20000, 30000) whole, past the 25000 bytes it keeps: a failure at 22000
    // is 0020 (on a pipe too, which receives only the 25000).
    {"unpack of a stream with bytes behind it, small pieces",
     false,
     25000,
     false,
     0,
     12000,
     22000,
     3,
     {0, 512, 1, 16}},
};

// Where a clean run of the reference writes its last, partial block: from
// the last multiple of 10000 below the end of what it writes.
int64_t LastBlockMiddle(int64_t written)
{
    const int64_t from = (written - 1) / 10000 * 10000;
    return from + (written - from) / 2;
}

TEST(EngineReview, AFailedWriteReportsTheLocationOfTheReferenceWriteThatHoldsTheFailingByte)
{
    for (const WriteFailure& c : writeFailures) {
        SCOPED_TRACE(c.name);
        SetEngineThreads(c.threads);
        SetEngineTuning(c.tuning);
        // A source of one symbol when sourceBytes is 0: its tree is a lone leaf.
        Bytes source = c.sourceBytes == 0 ? Bytes(25000, 'Q') : Text(c.sourceBytes);
        for (size_t n = c.sourceBytes; c.wholeBlocks; ++n) {
            ASSERT_LT(n, c.sourceBytes + 4000) << "no text with a stream of whole blocks";
            source = Text(n);
            if ((Packed(source).size() - codedHeadSize) % 10000 == 0) break;
        }
        Bytes input = source;
        int64_t limit = c.fullAt;
        if (c.pack) {
            const Bytes archive = Packed(source);
            ASSERT_GT(archive.size(), codedHeadSize);
            if (limit < 0) limit = LastBlockMiddle(static_cast<int64_t>(archive.size() - codedHeadSize));
            limit += static_cast<int64_t>(codedHeadSize);
        } else {
            input = Packed(source);
            ASSERT_GE(input.size(), codedHeadSize);
            if (c.keptStream != 0) input.resize(codedHeadSize + c.keptStream);
            const Bytes stream(input.begin() + codedHeadSize, input.end());
            if (c.appended != 0) input.insert(input.end(), stream.begin(), stream.begin() + c.appended);
            if (limit < 0) {
                // The text holds no zero byte: the restored bytes end at the
                // first zero that the lengthening added.
                ASSERT_FALSE(RunLimited(RunUnpackPlain, input, RLIM_INFINITY).fatal);
                Bytes restored;
                ASSERT_TRUE(ReadAll(WorkPath("review-output"), restored));
                size_t decoded = 0;
                while (decoded < restored.size() && restored[decoded] != 0) ++decoded;
                limit = LastBlockMiddle(static_cast<int64_t>(decoded));
            }
        }
        const InProcessRun reference = RunLimited(c.pack ? RunPackPlain : RunUnpackPlain, input, limit);
        const InProcessRun engine = RunLimited(c.pack ? RunPack : RunUnpack, input, limit);
        ASSERT_TRUE(reference.fatal);
        EXPECT_EQ(reference.code, ErrorShortWrite);
        EXPECT_TRUE(engine.fatal);
        EXPECT_EQ(engine.code, reference.code);
        EXPECT_EQ(engine.site, reference.site)
            << std::hex << "engine " << engine.site << ", reference " << reference.site;
        // The console before the report: a prefix of the reference's.
        EXPECT_EQ(reference.console.compare(0, engine.console.size(), engine.console), 0);
    }
    SetEngineTuning(EngineTuning{0, 0, 0, 0});
    SetEngineThreads(0);
}

// The address space the process maps now, from /proc/self/status.
int64_t MappedBytes()
{
    Bytes status;
    if (!ReadAll("/proc/self/status", status)) return -1;
    const std::string text(status.begin(), status.end());
    const size_t at = text.find("VmSize:");
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + 7) * 1024;
}

// Waits for child, at most seconds; a child still running then is killed.
// Returns its wait status.
int WaitBounded(pid_t child, int seconds)
{
    int status = 0;
    for (int tenth = 0; tenth < 10 * seconds; ++tenth) {
        if (waitpid(child, &status, WNOHANG) == child) return status;
        usleep(100000);
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return status;
}

// Runs Pack ("pack") or Unpack on from and to with threads that the process
// cannot all afford: room in the address space for the run's buffers and a
// few thread stacks, not for eight threads with theirs. Anything thrown ends the process here, as it would
// end the program.
[[noreturn]] void RunWithoutRoomForThreads(const std::string& operation, const std::string& from,
                                           const std::string& to) noexcept
{
    SetEngineThreads(8);
    SetEngineTuning(EngineTuning{1024, 512, 1, 16});
    rlimit room{};
    getrlimit(RLIMIT_AS, &room);
    room.rlim_cur = static_cast<rlim_t>(MappedBytes() + 3 * 1024 * 1024);
    setrlimit(RLIMIT_AS, &room);
    const InProcessRun run = operation == "pack" ? RunPack(from, to) : RunUnpack(from, to);
    _exit(run.fatal ? 2 : 0);
}

// A worker thread cannot be started when the process may map no more memory
// for its stack (an address space limit, a container's memory or task
// limit), and every thread started takes room that the run's buffers and
// code trees need. The reference needs no thread; the engine must still
// pack and unpack, with fewer threads or none, and never fail where one
// thread would succeed. Each run goes to a fresh copy of this test program: a
// process forked from one with threads could not use the pool's locks.
TEST(EngineReview, AWorkerThreadThatCannotBeStartedDoesNotEndTheRun)
{
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    // The sanitizer maps a shadow stack for every thread it sees start, and
    // ends the process when the limit refuses it: only the program's own
    // refusal can be tested.
    GTEST_SKIP() << "ThreadSanitizer cannot start a thread under an address-space limit";
#endif
#endif
    const char* childRun = std::getenv("VEXLAN_REVIEW_RUN");
    if (childRun != nullptr) {
        RunWithoutRoomForThreads(childRun, std::getenv("VEXLAN_REVIEW_FROM"),
                                 std::getenv("VEXLAN_REVIEW_TO"));
    }
    const Bytes source = Text(300000);
    const Bytes archive = Packed(source);
    struct Case {
        const char* operation;
        const Bytes& input;
        const Bytes& expected;
    };
    const Case cases[] = {{"pack", source, archive}, {"unpack", archive, source}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        const std::string from = WorkPath("review-threads-input");
        const std::string to = WorkPath("review-threads-output");
        ASSERT_TRUE(WriteAll(from, c.input.data(), c.input.size()));
        RemoveTree(to);
        std::fflush(nullptr);
        // Set here, not in the child: between fork and exec only calls that
        // take no lock are safe.
        setenv("VEXLAN_REVIEW_RUN", c.operation, 1);
        setenv("VEXLAN_REVIEW_FROM", from.c_str(), 1);
        setenv("VEXLAN_REVIEW_TO", to.c_str(), 1);
        const pid_t child = fork();
        if (child == 0) {
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, STDOUT_FILENO);
            execl("/proc/self/exe", "engine_test",
                  "--gtest_filter=EngineReview.AWorkerThreadThatCannotBeStartedDoesNotEndTheRun",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        unsetenv("VEXLAN_REVIEW_RUN");
        unsetenv("VEXLAN_REVIEW_FROM");
        unsetenv("VEXLAN_REVIEW_TO");
        ASSERT_GE(child, 0);
        const int status = WaitBounded(child, 60);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                    : "exit status " + std::to_string(WEXITSTATUS(status)));
        Bytes output;
        EXPECT_TRUE(ReadAll(to, output) && output == c.expected) << "no output, or not the reference's";
    }
}

// A source written in place between the counting and the coding pass, packed
// into a pipe (a FIFO named as the destination): the archive cannot be cut
// there, and need not be, since its last block is never written. The run
// must still fail as a changed source, 154 at 0002:0013, not with the
// failed seek of a cut.
struct PipePack {
    FileHandle in;
    FileHandle out;
    ArchiveHeader head;
    int64_t size;
    const CodeTable* codes;
};

TEST(EngineReview, ASourceChangedWhilePackedIntoAPipeIsReportedAsChanged)
{
    ResetCore();
    SetEngineThreads(1);
    const Bytes source = Text(200000);
    const std::string sourcePath = WorkPath("review-changing");
    ASSERT_TRUE(WriteAll(sourcePath, source.data(), source.size()));
    FileHandle in{open(sourcePath.c_str(), O_RDWR)};
    ASSERT_GE(in.fd, 0);
    SourceMeasure measure;
    MeasureForDialogue(in, &measure);
    ASSERT_EQ(pendingError, 0);
    static CodeTable codes;
    const int64_t bits = CodesFor(DialogueContext(), measure.normalCounts, &codes);
    ArchiveHeader head{};
    std::memcpy(head.signature, archiveSignature, 4);
    head.method = Normal;
    head.counts = measure.normalCounts;
    head.sourceSize = static_cast<int32_t>(source.size());
    // Room in the pipe for the whole archive, so that no reader is needed.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_GE(fcntl(ends[1], F_SETPIPE_SZ, 1 << 20), static_cast<int>(codedHeadSize + bits / 8 + 1));
    const Bytes other(1000, 'z');
    ASSERT_EQ(pwrite(in.fd, other.data(), other.size(), 100000), 1000);
    PipePack pack{in, FileHandle{ends[1]}, head, static_cast<int64_t>(source.size()), &codes};
    const InProcessRun run = RunGuarded(
        [](void* context) {
            auto& p = *static_cast<PipePack*>(context);
            PackForDialogue(p.in, p.out, p.head, p.size, *p.codes);
        },
        &pack);
    close(in.fd);
    close(ends[0]);
    close(ends[1]);
    EXPECT_TRUE(run.fatal);
    EXPECT_EQ(run.code, ErrorSourceChanged);
    EXPECT_EQ(run.site, sitePackSourceChanged) << std::hex << run.site;
    SetEngineThreads(0);
}

// The same into a regular file: the dialogue cuts what it wrote to length 0,
// so that nothing passing for an archive is left, and reports 154.
TEST(EngineReview, ASourceChangedWhilePackedIntoAFileLeavesItEmpty)
{
    ResetCore();
    SetEngineThreads(1);
    const Bytes source = Text(200000);
    const std::string sourcePath = WorkPath("review-changing-file");
    const std::string archivePath = WorkPath("review-changing-file.vx");
    ASSERT_TRUE(WriteAll(sourcePath, source.data(), source.size()));
    FileHandle in{open(sourcePath.c_str(), O_RDWR)};
    FileHandle out{open(archivePath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644)};
    ASSERT_GE(in.fd, 0);
    ASSERT_GE(out.fd, 0);
    SourceMeasure measure;
    MeasureForDialogue(in, &measure);
    ASSERT_EQ(pendingError, 0);
    static CodeTable codes;
    CodesFor(DialogueContext(), measure.normalCounts, &codes);
    ArchiveHeader head{};
    std::memcpy(head.signature, archiveSignature, 4);
    head.method = Normal;
    head.counts = measure.normalCounts;
    head.sourceSize = static_cast<int32_t>(source.size());
    const Bytes other(1000, 'z');
    ASSERT_EQ(pwrite(in.fd, other.data(), other.size(), 150000), 1000);
    PipePack pack{in, out, head, static_cast<int64_t>(source.size()), &codes};
    const InProcessRun run = RunGuarded(
        [](void* context) {
            auto& p = *static_cast<PipePack*>(context);
            PackForDialogue(p.in, p.out, p.head, p.size, *p.codes);
        },
        &pack);
    close(in.fd);
    close(out.fd);
    EXPECT_TRUE(run.fatal);
    EXPECT_EQ(run.code, ErrorSourceChanged);
    EXPECT_EQ(run.site, sitePackSourceChanged) << std::hex << run.site;
    EXPECT_EQ(SizeOf(archivePath), 0) << "an archive that restores wrong bytes was left";
    SetEngineThreads(0);
}

// Changes the source while it is coded, once, after a given number of
// source bytes were coded and written.
struct LateChange {
    int fd;
    int64_t after;    // source bytes consumed when the change is made
    int64_t boundary; // the last byte of a block
    uint8_t boundaryByte;
    int64_t last; // the source's last byte
    uint8_t lastByte;
    bool done;
};

vx_status ChangeOnce(void* context, int64_t consumed, bool)
{
    auto& change = *static_cast<LateChange*>(context);
    if (!change.done && consumed >= change.after) {
        change.done = true;
        const bool written = pwrite(change.fd, &change.boundaryByte, 1, change.boundary) == 1 &&
                             pwrite(change.fd, &change.lastByte, 1, change.last) == 1;
        if (!written) return vx_status{VX_ERROR_INPUT, errno};
    }
    return vx_status{VX_OK, 0};
}

struct FileOutput {
    int fd;
    int64_t written;
};

vx_status NoteFirstBlock(void* context, int64_t consumed, bool)
{
    auto* first = static_cast<int64_t*>(context);
    if (*first == 0) *first = consumed;
    return vx_status{VX_OK, 0};
}

vx_status WriteNothing(void*, const uint8_t*, size_t)
{
    return vx_status{VX_OK, 0};
}

// The source bytes of the coding pass's blocks under the context's tuning:
// the bytes consumed when the first block of a large source was written.
int64_t CodingBlockBytes(vx_context* context)
{
    Bytes source(1 << 20);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * i >> 7);
    const EngineInput input{-1, source.data(), 0, static_cast<int64_t>(source.size()), false};
    SourceMeasure measure;
    if (MeasureSource(context, input, &measure).code != VX_OK) return 0;
    static CodeTable codes;
    CodesFor(context, measure.normalCounts, &codes);
    ArchiveHeader head{};
    std::memcpy(head.signature, archiveSignature, 4);
    head.method = Normal;
    head.counts = measure.normalCounts;
    head.sourceSize = static_cast<int32_t>(source.size());
    int64_t first = 0;
    const vx_status s = WriteArchiveData(
        context, input, EngineOutput{WriteNothing, nullptr, nullptr, nullptr}, head,
        static_cast<int64_t>(source.size()), codes, EngineProgress{nullptr, nullptr, NoteFirstBlock, &first});
    return s.code == VX_OK ? first : 0;
}

vx_status WriteToFile(void* context, const uint8_t* bytes, size_t n)
{
    auto* out = static_cast<FileOutput*>(context);
    if (write(out->fd, bytes, n) != static_cast<ssize_t>(n)) return vx_status{VX_ERROR_OUTPUT, errno};
    out->written += static_cast<int64_t>(n);
    return vx_status{VX_OK, 0};
}

// A Variation source written in two places while it is coded: the last byte
// of one block, after that block was read, and the source's last byte. The
// two changes keep the size and every Variation count, so at the boundary
// only the byte that the next block reads before itself shows it: it is not
// the byte the block before coded. The change must be seen there, before the
// next block is written, not only at the end of the file.
TEST(EngineReview, ASourceChangedAtABlockBoundaryWhileCodedGivesNoArchive)
{
    ResetCore();
    vx_context* context = vx_create();
    ASSERT_NE(context, nullptr);
    vx_set_threads(context, 1);
    SetEngineTuning(context, EngineTuning{4096, 0, 0, 0}); // chunks of 4096 bytes
    const int64_t block = CodingBlockBytes(context);
    ASSERT_GT(block, 0);
    const int64_t boundary = 4 * block - 1;
    Bytes source(static_cast<size_t>(6 * block + 1000));
    uint8_t at = 100;
    for (size_t i = 0; i < source.size(); ++i) source[i] = at = static_cast<uint8_t>(at + i * 7 % 5 - 2);
    const auto x = source[boundary];
    const auto b0 = source[boundary + 1];
    const auto y = static_cast<uint8_t>(x + 128);
    // The last symbol (a[n-2] - a[n-1]) is y - b0 now and x - b0 once the
    // last byte loses 128, while the symbol behind the boundary goes from
    // x - b0 to y - b0: the counts stay as they were.
    const size_t n = source.size();
    source[n - 1] = static_cast<uint8_t>(source[n - 2] - (y - b0));
    const std::string sourcePath = WorkPath("review-late");
    const std::string archivePath = WorkPath("review-late.vx");
    ASSERT_TRUE(WriteAll(sourcePath, source.data(), n));
    Bytes changed = source;
    changed[boundary] = y;
    changed[n - 1] = static_cast<uint8_t>(source[n - 1] - 128);

    const int in = open(sourcePath.c_str(), O_RDWR);
    FileOutput out{open(archivePath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644), 0};
    ASSERT_GE(in, 0);
    ASSERT_GE(out.fd, 0);
    const EngineInput input{in, nullptr, 0, static_cast<int64_t>(n), false};
    SourceMeasure measure;
    ASSERT_EQ(MeasureSource(context, input, &measure).code, VX_OK);
    static CodeTable codes;
    CodesFor(context, measure.variationCounts, &codes);
    ArchiveHeader head{};
    std::memcpy(head.signature, archiveSignature, 4);
    head.method = Variation;
    head.counts = measure.variationCounts;
    head.sourceSize = static_cast<int32_t>(n);
    // With one thread the two blocks after the one written are read before
    // the progress hook runs (one is placed while the next is coded):
    // changing after the block two before the boundary's was written leaves
    // the boundary's block read as it was, and the next one reads the
    // changed byte before itself.
    LateChange change{
        in, boundary + 1 - 2 * block, boundary, y, static_cast<int64_t>(n - 1), changed[n - 1], false};
    const vx_status s = WriteArchiveData(context, input, EngineOutput{WriteToFile, nullptr, &out, nullptr},
                                         head, static_cast<int64_t>(n), codes,
                                         EngineProgress{nullptr, nullptr, ChangeOnce, &change});
    close(in);
    close(out.fd);
    vx_free(context);
    ASSERT_TRUE(change.done);
    Bytes now;
    ASSERT_TRUE(ReadAll(sourcePath, now));
    ASSERT_EQ(now, changed);
    EXPECT_EQ(s.code, VX_ERROR_CHANGED);
    // Seen at the boundary: nothing of the blocks from there on was written.
    uint64_t bits = 0;
    uint8_t previous = 0;
    for (int64_t i = 0; i <= boundary; ++i) {
        bits += codes[static_cast<uint8_t>(previous - source[static_cast<size_t>(i)])].length;
        previous = source[static_cast<size_t>(i)];
    }
    EXPECT_LE(out.written, static_cast<int64_t>(bits / 8 + 1))
        << "the change was seen only after the blocks behind the boundary were written";
}

} // namespace
