// A source that changes while it is counted, and is back as it was by the
// time it is coded: every chunk's fingerprint then matches, yet the counts in
// the head are not those of the bytes coded, and the archive would restore
// with its check failing. The counting pass must see such a change itself.
//
// The source's reads go through pread, which this test program defines: it
// runs a change of the file just before or after a chosen read.

// Fortified headers define pread inline, which would clash with this one.
#undef _FORTIFY_SOURCE

#include <gtest/gtest.h>

#include <cmath>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "archive/engine.h"
#include "fuzz/in_process.h"
#include "vexlan.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A change of the file run around the first read of n bytes at offset.
struct ReadStep {
    int64_t offset;
    size_t n;
    std::function<void()> before;
    std::function<void()> after;
    bool done;
};

struct ReadHook {
    int fd = -1;
    std::vector<ReadStep> steps;
};
ReadHook hook;

using PreadFunction = ssize_t (*)(int, void*, size_t, off_t);

PreadFunction RealPread()
{
    static const auto real = reinterpret_cast<PreadFunction>(dlsym(RTLD_NEXT, "pread"));
    return real;
}

} // namespace

extern "C" ssize_t pread(int fd, void* buffer, size_t n, off_t offset)
{
    ReadStep* step = nullptr;
    if (fd == hook.fd) {
        for (ReadStep& s : hook.steps) {
            if (!s.done && s.offset == offset && s.n == n) {
                step = &s;
                break;
            }
        }
    }
    if (step != nullptr) {
        step->done = true;
        if (step->before) step->before();
    }
    const ssize_t got = RealPread()(fd, buffer, n, offset);
    if (step != nullptr && step->after) step->after();
    return got;
}

namespace {

// A smooth signal with a little noise: packed with Variation, whose symbols
// depend on the byte before each chunk.
Bytes Signal(size_t n)
{
    Bytes b(n);
    uint32_t x = 99;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(128 + 100 * std::sin(static_cast<double>(i) / 300.0) + (x >> 29));
    }
    return b;
}

void PutBytes(const std::string& path, int64_t at, const uint8_t* bytes, size_t n)
{
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
    close(fd);
}

void CutTo(const std::string& path, int64_t size)
{
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

TEST(MeasureChange, ASourceChangedAndChangedBackWhileCountedIsRefused)
{
    constexpr size_t chunk = 64 * 1024;
    const size_t n = 5 * chunk;
    const Bytes source = Signal(n);
    const std::string path = WorkPath("counted");
    const int64_t c = static_cast<int64_t>(chunk);
    const uint8_t other = static_cast<uint8_t>(source[chunk - 1] + 77);
    const auto restoreAll = [&] { PutBytes(path, 0, source.data(), n); };
    struct Case {
        const char* name;
        std::vector<ReadStep> steps;
        int code;
    };
    const Case cases[] = {
        {"unchanged", {}, VX_OK},
        // Chunk 1's byte before it is read apart from chunk 0, which read
        // the true byte: changed for that one read only.
        {"the byte before a chunk, for its own read",
         {{c - 1, 1, [&] { PutBytes(path, c - 1, &other, 1); },
           [&] { PutBytes(path, c - 1, &source[chunk - 1], 1); }, false}},
         VX_ERROR_CHANGED},
        // Cut as chunk 1 is read (it comes short), grown back before chunk 2
        // (when chunk 1's byte before it is read, behind its own bytes), cut
        // again behind chunk 2: the coding pass finds the file as short as
        // measured, but chunk 2 was counted.
        {"cut, grown back and cut again",
         {{c, chunk, [&] { CutTo(path, c + c / 2); }, nullptr, false},
          {c - 1, 1, restoreAll, nullptr, false},
          {2 * c - 1, 1, nullptr, [&] { CutTo(path, c + c / 2); }, false}},
         VX_ERROR_CHANGED},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_TRUE(WriteAll(path, source.data(), source.size()));
        vx_context* context = vx_create();
        ASSERT_NE(context, nullptr);
        vx_set_threads(context, 1);
        SetEngineTuning(context, EngineTuning{chunk, 0, 0, 0});
        const int in = open(path.c_str(), O_RDONLY);
        const std::string archivePath = WorkPath("counted.vx");
        const int out = open(archivePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(in, 0);
        ASSERT_GE(out, 0);
        hook.fd = in;
        hook.steps = test.steps;
        vx_info info{};
        const vx_status s = vx_pack_fd(context, in, out, &info);
        hook.fd = -1;
        for (const ReadStep& step : hook.steps) EXPECT_TRUE(step.done) << "a change was never run";
        close(in);
        close(out);
        EXPECT_EQ(s.code, test.code) << vx_strerror(s);
        if (s.code == VX_OK) {
            // The harness itself changes nothing: the archive restores the source.
            EXPECT_EQ(info.method, VX_METHOD_VARIATION);
            const int archive = open(archivePath.c_str(), O_RDONLY);
            const std::string restoredPath = WorkPath("counted.out");
            const int restored = open(restoredPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            EXPECT_EQ(vx_unpack_fd(context, archive, restored, nullptr, nullptr).code, VX_OK);
            close(archive);
            close(restored);
            Bytes back;
            EXPECT_TRUE(ReadAll(restoredPath, back));
            EXPECT_EQ(back, source);
        }
        vx_free(context);
    }
}

} // namespace
