// When a restore calls its output's and progress's hooks: the output ends
// once, where it fills (or after the last block when it keeps nothing), with
// the same count whether it takes runs one at a time or a block at once;
// and a step stopped before a block is written counts none of that block.
#include <gtest/gtest.h>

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

// A log of the hooks' calls, and the bytes written.
struct Events {
    std::string log;
    Bytes out;
    uint64_t endDecoded = 0;
    int arrived = 0;
    int failArrived = 0; // the arrived call that fails; 0: none
};

vx_status Write(void* c, const uint8_t* bytes, size_t n)
{
    auto* e = static_cast<Events*>(c);
    e->log += "W ";
    e->out.insert(e->out.end(), bytes, bytes + n);
    return vx_status{VX_OK, 0};
}

vx_status Parts(void* c, const EnginePart* parts, int count, size_t* written)
{
    auto* e = static_cast<Events*>(c);
    e->log += "P ";
    *written = 0;
    for (int k = 0; k < count; ++k) {
        e->out.insert(e->out.end(), parts[k].bytes, parts[k].bytes + parts[k].n);
        *written += parts[k].n;
    }
    return vx_status{VX_OK, 0};
}

vx_status End(void* c, uint64_t decoded)
{
    auto* e = static_cast<Events*>(c);
    e->log += "E ";
    e->endDecoded = decoded;
    return vx_status{VX_OK, 0};
}

vx_status Arrived(void* c)
{
    auto* e = static_cast<Events*>(c);
    e->log += "A ";
    return ++e->arrived == e->failArrived ? vx_status{VX_ERROR_STOPPED, 0} : vx_status{VX_OK, 0};
}

vx_status Advanced(void* c, int64_t, bool atEnd)
{
    static_cast<Events*>(c)->log += atEnd ? "V. " : "V ";
    return vx_status{VX_OK, 0};
}

// A walk (Variation) or text (Normal) of 20000 bytes, its archive's head
// and its stream; pieces of 101 bytes make many blocks of it.
struct Packed {
    Bytes source;
    ArchiveHeader header{};
    Bytes stream;
};

Packed Pack(vx_context* context, bool variation)
{
    Packed p;
    std::mt19937 random(5);
    p.source = Source(variation ? walkSource : textSource, 20000, random);
    Bytes archive(vx_pack_bound(p.source.size()));
    size_t size = 0;
    EXPECT_EQ(
        vx_pack(context, p.source.data(), p.source.size(), archive.data(), archive.size(), &size, nullptr)
            .code,
        VX_OK);
    DecodeHead(archive.data(), p.header);
    EXPECT_EQ(p.header.method, variation ? Variation : Normal);
    DecodeCountsAndSize(archive.data() + headSize, p.header);
    p.stream.assign(archive.begin() + codedHeadSize, archive.begin() + static_cast<long>(size));
    return p;
}

struct Restored {
    vx_status status;
    Events events;
    RestoreResult result;
    SymbolTally tally{0, 0};
};

Restored Restore(vx_context* context, const Packed& p, const ArchiveHeader& header, bool parts,
                 int failArrived)
{
    Restored r;
    r.events.failArrived = failArrived;
    const EngineInput input{-1, p.stream.data(), 0, static_cast<int64_t>(p.stream.size()), false};
    const EngineOutput output{Write, End, &r.events, parts ? Parts : nullptr};
    r.status = RestoreArchiveData(context, input, output, header, 0,
                                  EngineProgress{nullptr, Arrived, Advanced, &r.events}, &r.result, &r.tally);
    return r;
}

vx_context* ContextOf(int threads)
{
    vx_context* context = vx_create();
    vx_set_threads(context, threads);
    SetEngineTuning(context, EngineTuning{0, 101, 1, 4});
    return context;
}

struct Shape {
    int threads;
    bool variation;
};
const Shape shapes[] = {{1, true}, {3, true}, {8, true}, {3, false}, {8, false}};

TEST(RestoreHooks, AnOutputThatKeepsNothingEndsAfterTheLastBlock)
{
    for (const Shape& shape : shapes) {
        for (bool parts : {false, true}) {
            for (int32_t size : {0, -5}) {
                SCOPED_TRACE("threads " + std::to_string(shape.threads) + " variation " +
                             std::to_string(shape.variation) + " parts " + std::to_string(parts) + " size " +
                             std::to_string(size));
                vx_context* context = ContextOf(shape.threads);
                const Packed p = Pack(context, shape.variation);
                ArchiveHeader header = p.header;
                header.sourceSize = size;
                const Restored r = Restore(context, p, header, parts, 0);
                ASSERT_EQ(r.status.code, VX_OK);
                EXPECT_GT(r.events.log.size(), std::string("A V A V. E ").size()) << "several blocks";
                EXPECT_TRUE(r.events.out.empty());
                EXPECT_EQ(r.events.log.find('E'), r.events.log.size() - 2) << r.events.log;
                vx_free(context);
            }
        }
    }
}

TEST(RestoreHooks, TheOutputEndsWithTheSameCountWhetherItGathersOrNot)
{
    for (const Shape& shape : shapes) {
        // The whole size, and a run of sizes that end inside a block, some
        // of them within the few bytes a join restores at a piece's start.
        std::vector<int32_t> sizes = {20000};
        for (int32_t size = 7700; size < 7800; ++size) sizes.push_back(size);
        for (int32_t size : sizes) {
            SCOPED_TRACE("threads " + std::to_string(shape.threads) + " variation " +
                         std::to_string(shape.variation) + " size " + std::to_string(size));
            vx_context* context = ContextOf(shape.threads);
            const Packed p = Pack(context, shape.variation);
            ArchiveHeader header = p.header;
            header.sourceSize = size;
            const Restored single = Restore(context, p, header, false, 0);
            const Restored gathered = Restore(context, p, header, true, 0);
            ASSERT_EQ(single.status.code, VX_OK);
            ASSERT_EQ(gathered.status.code, VX_OK);
            EXPECT_EQ(gathered.events.out, single.events.out);
            EXPECT_EQ(gathered.events.endDecoded, single.events.endDecoded);
            EXPECT_EQ(gathered.result.decoded, single.result.decoded);
            // Once, and before the progress of the block that filled it.
            const std::string& log = gathered.events.log;
            EXPECT_EQ(log.find('E'), log.rfind('E')) << log;
            EXPECT_NE(log.find("E V"), std::string::npos) << log;
            vx_free(context);
        }
    }
}

// A failed arrived hook stops the step before its block is written: the
// tally holds the bytes written, no more, and the decoded count is theirs.
TEST(RestoreHooks, AStepStoppedBeforeABlockIsWrittenCountsNoneOfIt)
{
    for (const Shape& shape : shapes) {
        for (bool parts : {false, true}) {
            for (int failAt : {1, 2, 3}) {
                SCOPED_TRACE("threads " + std::to_string(shape.threads) + " variation " +
                             std::to_string(shape.variation) + " parts " + std::to_string(parts) +
                             " failAt " + std::to_string(failAt));
                vx_context* context = ContextOf(shape.threads);
                const Packed p = Pack(context, shape.variation);
                const Restored r = Restore(context, p, p.header, parts, failAt);
                ASSERT_EQ(r.status.code, VX_ERROR_STOPPED);
                uint8_t previous = 0;
                EXPECT_EQ(r.tally,
                          TallyBlock(p.header.method, r.events.out.data(), r.events.out.size(), previous));
                EXPECT_EQ(r.result.written, r.events.out.size());
                EXPECT_EQ(r.result.decoded, r.result.written) << "a sound stream, stopped before its end";
                vx_free(context);
            }
        }
    }
}

} // namespace
