// Pack and Unpack against PackPlain and UnpackPlain, byte for byte: the
// console, the archive, the restored file and any fatal report, for sources
// of many shapes and sizes, with one to many threads and block sizes small
// enough to split even short inputs into many blocks, chunks and pieces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "archive/archive_header.h"
#include "archive/dialogue_engine.h"
#include "archive/engine.h"
#include "fuzz/in_process.h"
#include "tests/engine/engine_sources.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Result {
    InProcessRun run;
    bool exists = false;
    Bytes file;
};

Result Operate(InProcessRun (*operation)(const std::string&, const std::string&), const Bytes& input)
{
    const std::string from = WorkPath("input");
    const std::string to = WorkPath("output");
    EXPECT_TRUE(WriteAll(from, input.data(), input.size()));
    RemoveTree(to);
    Result r;
    r.run = operation(from, to);
    EXPECT_FALSE(r.run.refused) << "the archive claims more than the harness's restore cap";
    r.exists = Exists(to);
    if (r.exists) {
        EXPECT_TRUE(ReadAll(to, r.file));
    }
    return r;
}

::testing::AssertionResult Same(const Result& engine, const Result& reference)
{
    if (engine.run.console != reference.run.console)
        return ::testing::AssertionFailure() << "console differs";
    if (engine.run.fatal != reference.run.fatal || engine.run.code != reference.run.code) {
        return ::testing::AssertionFailure()
               << "fatal report differs: " << engine.run.code << " vs " << reference.run.code;
    }
    if (engine.exists != reference.exists)
        return ::testing::AssertionFailure() << "destination existence differs";
    if (engine.file != reference.file) {
        size_t at = 0;
        while (at < engine.file.size() && at < reference.file.size() && engine.file[at] == reference.file[at])
            ++at;
        return ::testing::AssertionFailure() << "destination differs at byte " << at << " (sizes "
                                             << engine.file.size() << ", " << reference.file.size() << ")";
    }
    return ::testing::AssertionSuccess();
}

struct Setting {
    int threads;
    EngineTuning tuning;
};

const Setting settings[] = {
    {1, {0, 0, 0, 0}},           // the program's own defaults, one thread
    {4, {0, 0, 1, 0}},           // defaults, threads from the first byte
    {3, {4096, 512, 1, 16}},     // many blocks, chunks and pieces
    {7, {997, 101, 1, 1}},       // odd sizes, one-byte windows: joins fail often
    {2, {20000, 3000, 1, 1024}}, // whole pieces recorded
};

TEST(EngineEquality, PackAndUnpackEqualTheReferenceForEverySettingSourceAndDamage)
{
    std::mt19937 random(2026);
    const size_t sizes[] = {0, 1, 1284, 1285, 3000, 10000, 20000, 65536, 200003};
    int archives = 0;
    for (const Setting& setting : settings) {
        SetEngineThreads(setting.threads);
        SetEngineTuning(setting.tuning);
        for (int kind = 0; kind < sourceKinds; ++kind) {
            for (size_t n : sizes) {
                SCOPED_TRACE("threads " + std::to_string(setting.threads) + " kind " + std::to_string(kind) +
                             " size " + std::to_string(n));
                const Bytes source = Source(kind, n, random);
                const Result reference = Operate(RunPackPlain, source);
                const Result engine = Operate(RunPack, source);
                ASSERT_TRUE(Same(engine, reference));
                ASSERT_FALSE(reference.run.fatal);
                const Bytes& archive = reference.file;
                ++archives;

                // The archive, and damaged: a flipped bit, cut short, bytes behind it.
                std::vector<Bytes> variants = {archive};
                if (archive.size() > codedHeadSize) {
                    Bytes flipped = archive;
                    flipped[codedHeadSize + random() % (archive.size() - codedHeadSize)] ^= 0x10;
                    variants.push_back(flipped);
                    variants.emplace_back(archive.begin(),
                                          archive.begin() + static_cast<long>(archive.size() * 3 / 4));
                }
                Bytes longer = archive;
                longer.insert(longer.end(), source.begin(),
                              source.begin() + static_cast<long>(source.size() / 3));
                variants.push_back(longer);
                for (size_t v = 0; v < variants.size(); ++v) {
                    const Result plain = Operate(RunUnpackPlain, variants[v]);
                    ASSERT_TRUE(Same(Operate(RunUnpack, variants[v]), plain)) << "variant " << v;
                    if (v == 0) {
                        EXPECT_EQ(plain.file, source);
                    }
                }
            }
        }
    }
    SetEngineTuning(EngineTuning{0, 0, 0, 0});
    SetEngineThreads(0);
    EXPECT_EQ(archives, 5 * 7 * 9);
}

// Archives that no packer writes: counts that are negative, not positive at
// all, or that disagree with the stream and the size, restored alike.
TEST(EngineEquality, HandMadeArchivesRestoreAsTheReferenceRestoresThem)
{
    std::mt19937 random(7);
    SetEngineThreads(3);
    SetEngineTuning(EngineTuning{0, 300, 1, 4});
    for (int round = 0; round < 60; ++round) {
        Bytes archive(codedHeadSize);
        std::memcpy(archive.data(), "VXPK", 4);
        archive[4] = static_cast<uint8_t>(round % 2);
        for (int s = 0; s < 256; ++s) {
            int32_t count = 0;
            switch (round % 5) {
            case 0: count = static_cast<int32_t>(random() % 3); break;
            case 1: count = static_cast<int32_t>(random() % (1u << 31)) - (1 << 30); break;
            case 2: count = s == round ? 5 : 0; break;
            case 3: count = 0; break;
            default: count = 0x40000000; break; // a chain 255 levels deep
            }
            std::memcpy(archive.data() + 6 + 4 * s, &count, 4);
        }
        const int32_t size = static_cast<int32_t>(random() % 70000) - (round % 7 == 0 ? 100000 : 0);
        std::memcpy(archive.data() + 1030, &size, 4);
        const size_t stream = random() % 20000;
        for (size_t i = 0; i < stream; ++i)
            archive.push_back(static_cast<uint8_t>(random() % 4 ? random() : 0xFF));
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(Same(Operate(RunUnpack, archive), Operate(RunUnpackPlain, archive)));
    }
    SetEngineTuning(EngineTuning{0, 0, 0, 0});
    SetEngineThreads(0);
}

} // namespace
