// One context serves calls of every model, size and thread count in turn,
// in memory and over descriptors. What a call leaves in the context's
// buffers (blocks laid out for more or fewer threads, stored or coded,
// read by the workers or by the caller) must not change what the next one
// gives: each archive is held to a fresh context's, each restore to its
// source.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine_sources.h"
#include "vexlan.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes PackInMemory(vx_context* context, const Bytes& source)
{
    Bytes archive(vx_pack_bound(source.size()));
    size_t written = 0;
    const vx_status s =
        vx_pack(context, source.data(), source.size(), archive.data(), archive.size(), &written, nullptr);
    EXPECT_EQ(s.code, VX_OK) << vx_strerror(s);
    archive.resize(written);
    return archive;
}

Bytes UnpackInMemory(vx_context* context, const Bytes& archive, size_t size)
{
    Bytes restored(size);
    size_t written = 0;
    const vx_status s = vx_unpack(context, archive.data(), archive.size(), restored.data(), size, &written);
    EXPECT_EQ(s.code, VX_OK) << vx_strerror(s);
    restored.resize(written);
    return restored;
}

// An unnamed scratch file under TMPDIR (else /tmp).
int ScratchFile()
{
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/vexlan-reuse-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd >= 0) unlink(path.c_str());
    return fd;
}

// Writes bytes to one file and has call turn it into another.
template <typename Call>
Bytes ThroughFiles(const Bytes& bytes, Call call)
{
    const int in = ScratchFile();
    const int out = ScratchFile();
    EXPECT_TRUE(in >= 0 && out >= 0);
    EXPECT_EQ(write(in, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(lseek(in, 0, SEEK_SET), 0);
    const vx_status s = call(in, out);
    EXPECT_EQ(s.code, VX_OK) << vx_strerror(s);
    Bytes result(static_cast<size_t>(lseek(out, 0, SEEK_END)));
    EXPECT_EQ(pread(out, result.data(), result.size(), 0), static_cast<ssize_t>(result.size()));
    close(in);
    close(out);
    return result;
}

TEST(ContextReuse, EachCallGivesWhatAFreshContextGives)
{
    struct Call {
        int kind;
        size_t n;
        int threads;
        bool files;
    };
    // Thread counts go up and down, so that blocks are laid out again both
    // larger and smaller than the last; stored and one-thread calls come
    // between parallel ones.
    const Call calls[] = {
        {textSource, 6'000'000, 8, false},  {textSource, 200'000, 0, true},
        {noiseSource, 3'000'000, 3, true},  {walkSource, 6'000'000, 0, true},
        {textSource, 4'000'000, 2, false},  {oneSymbolSource, 2'000'000, 4, true},
        {skewedSource, 5'000'000, 8, true}, {walkSource, 3'000'000, 1, false},
        {noiseSource, 2'000'000, 8, false}, {textSource, 6'000'000, 16, true},
        {deepSource, 3'000'000, 3, false},
    };
    std::mt19937 random(11);
    vx_context* shared = vx_create();
    ASSERT_NE(shared, nullptr);
    for (const Call& call : calls) {
        SCOPED_TRACE(::testing::Message() << "kind " << call.kind << ", " << call.n << " bytes, threads "
                                          << call.threads << (call.files ? ", files" : ", memory"));
        const Bytes source = Source(call.kind, call.n, random);
        vx_context* fresh = vx_create();
        ASSERT_NE(fresh, nullptr);
        vx_set_threads(fresh, call.threads);
        const Bytes expected = PackInMemory(fresh, source);
        vx_free(fresh);

        vx_set_threads(shared, call.threads);
        const Bytes archive =
            call.files
                ? ThroughFiles(source, [&](int in, int out) { return vx_pack_fd(shared, in, out, nullptr); })
                : PackInMemory(shared, source);
        EXPECT_TRUE(archive == expected);
        const Bytes restored = call.files
                                   ? ThroughFiles(archive,
                                                  [&](int in, int out) {
                                                      return vx_unpack_fd(shared, in, out, nullptr, nullptr);
                                                  })
                                   : UnpackInMemory(shared, archive, source.size());
        EXPECT_TRUE(restored == source);
    }
    vx_free(shared);
}

} // namespace
