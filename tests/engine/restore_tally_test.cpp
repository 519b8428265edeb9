// The tally behind a coded archive's check: that of the symbols, under the
// archive's model, of exactly the bytes a restore writes, whatever the
// threads, piece sizes and output, for sound archives and for archives with
// stream bytes behind them, a flipped bit or a cut.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/archive_header.h"
#include "archive/engine.h"
#include "huffman/symbol_counts.h"
#include "tests/engine/engine_sources.h"
#include "vexlan.h"

namespace {

using Bytes = std::vector<uint8_t>;

vx_status Collect(void* context, const uint8_t* bytes, size_t n)
{
    auto* into = static_cast<Bytes*>(context);
    into->insert(into->end(), bytes, bytes + n);
    return vx_status{VX_OK, 0};
}

// The same as runs given at once, as a descriptor output takes them.
vx_status CollectParts(void* context, const EnginePart* parts, int count, size_t* written)
{
    *written = 0;
    for (int k = 0; k < count; ++k) {
        Collect(context, parts[k].bytes, parts[k].n);
        *written += parts[k].n;
    }
    return vx_status{VX_OK, 0};
}

struct Setting {
    int threads;
    EngineTuning tuning;
};

TEST(EngineTally, TalliesTheBytesWrittenForEverySettingSourceAndDamage)
{
    // Small pieces put many of a task's pieces behind the stored size when
    // stream bytes follow the stream.
    const Setting settings[] = {
        {1, {0, 0, 0, 0}},     {4, {0, 0, 1, 0}},       {3, {4096, 512, 1, 16}},
        {7, {997, 101, 1, 1}}, {2, {0, 3000, 1, 1024}},
    };
    std::mt19937 random(77);
    int checked = 0;
    for (const Setting& setting : settings) {
        vx_context* context = vx_create();
        ASSERT_NE(context, nullptr);
        vx_set_threads(context, setting.threads);
        SetEngineTuning(context, setting.tuning);
        for (int kind : {textSource, walkSource, skewedSource, deepSource}) {
            for (size_t n : {size_t{3000}, size_t{65536}, size_t{200003}}) {
                SCOPED_TRACE("threads " + std::to_string(setting.threads) + " kind " + std::to_string(kind) +
                             " size " + std::to_string(n));
                const Bytes source = Source(kind, n, random);
                Bytes archive(vx_pack_bound(n));
                size_t size = 0;
                ASSERT_EQ(
                    vx_pack(context, source.data(), n, archive.data(), archive.size(), &size, nullptr).code,
                    VX_OK);
                archive.resize(size);
                ArchiveHeader header{};
                DecodeHead(archive.data(), header);
                ASSERT_NE(header.method, NonCompression);
                DecodeCountsAndSize(archive.data() + headSize, header);
                const Bytes stream(archive.begin() + codedHeadSize, archive.end());

                Bytes behind = stream;
                behind.insert(behind.end(), stream.begin(), stream.end());
                Bytes flipped = stream;
                flipped[random() % flipped.size()] ^= 0x10;
                const Bytes cut(stream.begin(), stream.begin() + static_cast<long>(stream.size() * 3 / 4));
                const Bytes* variants[] = {&stream, &behind, &flipped, &cut};
                // Written a run at a time, and gathered a block at a time.
                for (int v = 0; v < 8; ++v) {
                    const Bytes& data = *variants[v % 4];
                    const EngineInput input{-1, data.data(), 0, static_cast<int64_t>(data.size()), false};
                    Bytes written;
                    const EngineOutput output{Collect, nullptr, &written, v < 4 ? nullptr : CollectParts};
                    RestoreResult result;
                    SymbolTally tally{0, 0};
                    const vx_status s = RestoreArchiveData(context, input, output, header, 0,
                                                           EngineProgress{}, &result, &tally);
                    ASSERT_EQ(s.code, VX_OK) << "variant " << v;
                    uint8_t previous = 0;
                    const SymbolTally expected =
                        TallyBlock(header.method, written.data(), written.size(), previous);
                    ASSERT_EQ(tally, expected) << "variant " << v;
                    if (v % 4 < 2) {
                        ASSERT_EQ(written, source) << "variant " << v;
                    }
                    ++checked;
                }
            }
        }
        vx_free(context);
    }
    EXPECT_EQ(checked, 5 * 4 * 3 * 8);
}

} // namespace
