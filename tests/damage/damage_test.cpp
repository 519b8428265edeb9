// Damaged archives: every single-bit flip and every cut of a small Normal and
// a small Variation archive, each unpacked in-process. No variant may crash or
// hang; each gives a reported failure (the message line, or the fatal report
// with code 100 for a cut head) or a destination of exactly the sourceSize in
// its head (0 when negative or without a positive count), holding what its
// stream decodes to, with the damage line exactly when the stream ran out
// before sourceSize symbols or the size is negative. What a variant should
// restore is worked out from its bytes alone (ExpectUnpack, shared with the
// unpack fuzz target): the tree built again from its counts, its codes
// checked against its paths, and a plain walk of it, not the unpacker's
// decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_header.h"
#include "expected_unpack.h"
#include "fuzz/in_process.h"
#include "huffman/code_tree.h"
#include "huffman/symbol_counts.h"
#include "sources.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Zero fill beyond the decoded bytes is read back up to this many bytes; a
// flipped high bit of sourceSize makes a sparse file of up to 2 GiB.
constexpr int64_t zeroFillChecked = 1 << 20;

// Flipped bits of sourceSize claim up to 1 GiB, beyond the harness's restore
// cap. The samples decode to a few thousand bytes and the length fix makes
// the rest a hole, so these runs write little: the cap is raised for them.
constexpr int64_t restoreCapOfVariants = int64_t{1} << 31;

SampleRandom rng{2024};

struct Sample {
    const char* name;
    uint8_t method;
    Bytes source;
    Bytes archive;
    CodeTable codes; // the packer's codes of the chosen model
};

Sample MakeSample(const char* name, uint8_t method, const Bytes& source)
{
    Sample sample{name, method, source, {}, {}};
    const std::string sourcePath = WorkPath("source");
    const std::string archivePath = WorkPath("archive");
    EXPECT_TRUE(WriteAll(sourcePath, source.data(), source.size()));
    InProcessRun run = RunPack(sourcePath, archivePath);
    EXPECT_FALSE(run.fatal);
    sample.codes = codeTable;
    EXPECT_TRUE(ReadAll(archivePath, sample.archive));
    ResetCore();
    return sample;
}

const std::vector<Sample>& Samples()
{
    static const std::vector<Sample> samples = {
        MakeSample("normal", 0, SkewedText(2000, rng)),
        MakeSample("variation", 1, SmallStepWalk(2000, rng)),
    };
    return samples;
}

// Unpacks archive and compares with ExpectUnpack; returns what differs, or "".
std::string Check(const Bytes& archive)
{
    const ExpectedUnpack e = ExpectUnpack(archive.data(), archive.size());
    if (!e.problem.empty()) return "the expected result cannot be worked out: " + e.problem;
    const std::string source = WorkPath("damaged");
    const std::string destination = WorkPath("restored");
    RemoveTree(destination);
    if (!WriteAll(source, archive.data(), archive.size())) return "cannot write the variant";
    SetRestoreCap(restoreCapOfVariants);
    const InProcessRun run = RunUnpack(source, destination);
    ResetCore();
    if (run.refused) return "refused by the harness";
    const std::string lines =
        "Unpacking...\r\nSource      : " + source + "\r\nDestination : " + destination + "\r\n";
    if (run.console.compare(0, lines.size(), lines) != 0) return "the report lines differ";
    const std::string tail = run.console.substr(lines.size());

    if (e.outcome == FatalShortRead) {
        if (!run.fatal || run.code != 100) return "expected the fatal report with code 100";
        if (!tail.empty()) return "output after the report lines before a fatal read";
        return Exists(destination) ? "a cut head left a destination" : "";
    }
    if (run.fatal) return "fatal report " + std::to_string(run.code);
    if (e.outcome == Rejected) {
        if (tail != "Error : " + source + " iz not a valid archive !\r\n") return "expected the rejection";
        return Exists(destination) ? "a rejected head left a destination" : "";
    }
    const size_t gaugeEnd = tail.find("\r\n");
    if (tail.rfind("Working [", 0) != 0 || gaugeEnd == std::string::npos) return "no gauge line";
    const std::string damageLine = "Error : " + source + " is damaged, the restored file is incomplete !\r\n";
    if (tail.substr(gaugeEnd + 2) != (e.damaged ? damageLine : std::string())) {
        return e.damaged ? "the damage line is missing" : "an unexpected message";
    }
    const int64_t length = SizeOf(destination);
    if (length != e.length) {
        return "destination of " + std::to_string(length) + " bytes, expected " + std::to_string(e.length);
    }
    Bytes restored;
    if (!ReadUpTo(destination, static_cast<int64_t>(e.decoded.size()) + zeroFillChecked, restored)) {
        return "cannot read the destination";
    }
    if (!std::equal(e.decoded.begin(), e.decoded.end(), restored.begin())) return "wrong restored bytes";
    if (std::any_of(restored.begin() + static_cast<long>(e.decoded.size()), restored.end(),
                    [](uint8_t b) { return b != 0; })) {
        return "the fill after the restored bytes is not zero";
    }
    return "";
}

// Source bytes whose codes end at or before bit position bits of the stream.
size_t WholeCodesBefore(const Sample& sample, uint64_t bits)
{
    uint64_t used = 0;
    uint8_t previous = 0;
    for (size_t i = 0; i < sample.source.size(); ++i) {
        uint8_t b = sample.source[i];
        const uint8_t symbol = sample.method == 1 ? static_cast<uint8_t>(previous - b) : b;
        previous = b;
        used += sample.codes[symbol].length;
        if (used > bits) return i;
    }
    return sample.source.size();
}

// Bytes whose codes lie wholly before the damage are restored unchanged.
std::string CheckUndamagedPrefix(const Sample& sample, uint64_t firstDamagedBit)
{
    const size_t keep = WholeCodesBefore(sample, firstDamagedBit);
    Bytes restored;
    if (!ReadUpTo(WorkPath("restored"), static_cast<int64_t>(keep), restored) || restored.size() < keep) {
        return "the destination is shorter than the undamaged part";
    }
    return std::equal(sample.source.begin(), sample.source.begin() + static_cast<long>(keep),
                      restored.begin())
               ? ""
               : "bytes before the damage changed";
}

TEST(DamagedArchive, SamplesAreCodedArchivesOfAFewHundredStreamBytes)
{
    for (const Sample& sample : Samples()) {
        SCOPED_TRACE(sample.name);
        ASSERT_GT(sample.archive.size(), codedHeadSize + 200);
        EXPECT_LT(sample.archive.size(), codedHeadSize + 1000);
        EXPECT_EQ(sample.archive[4], sample.method);
        EXPECT_EQ(Check(sample.archive), "");
        EXPECT_EQ(CheckUndamagedPrefix(sample, UINT64_MAX), "") << "the intact archive restores the source";
    }
}

TEST(DamagedArchive, EveryBitFlipIsRestoredOrReported)
{
    for (const Sample& sample : Samples()) {
        int failures = 0;
        for (size_t bit = 0; bit < 8 * sample.archive.size() && failures < 10; ++bit) {
            Bytes variant = sample.archive;
            const size_t at = bit / 8;
            variant[at] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
            std::string why = Check(variant);
            if (why.empty() && at >= codedHeadSize) {
                why = CheckUndamagedPrefix(sample, bit - 8 * codedHeadSize);
            }
            if (!why.empty()) {
                ADD_FAILURE() << sample.name << ", bit " << bit % 8 << " of byte " << at
                              << " flipped: " << why;
                ++failures;
            }
        }
    }
}

TEST(DamagedArchive, EveryCutIsRestoredOrReported)
{
    for (const Sample& sample : Samples()) {
        int failures = 0;
        for (size_t length = 0; length < sample.archive.size() && failures < 10; ++length) {
            const Bytes variant(sample.archive.begin(), sample.archive.begin() + static_cast<long>(length));
            std::string why = Check(variant);
            if (why.empty() && length >= codedHeadSize) {
                why = CheckUndamagedPrefix(sample, 8 * (length - codedHeadSize));
            }
            if (!why.empty()) {
                ADD_FAILURE() << sample.name << " cut at " << length << " bytes: " << why;
                ++failures;
            }
        }
    }
}

TEST(DamagedArchive, BytesBehindTheStreamAreDecodedAndCutOff)
{
    Bytes ramp;
    for (int i = 0; i < 3000; ++i) ramp.push_back(static_cast<uint8_t>(i + 1));
    std::vector<Sample> samples = Samples();
    // Lone-leaf archives: one symbol, no bits, a stream of one zero byte.
    samples.push_back(MakeSample("normal lone leaf", 0, Bytes(3000, 'A')));
    samples.push_back(MakeSample("variation lone leaf", 1, ramp));
    Bytes junk;
    for (int i = 0; i < 25000; ++i) junk.push_back(static_cast<uint8_t>(NextRandom(rng)));
    for (const Sample& sample : samples) {
        ASSERT_EQ(sample.archive[4], sample.method) << sample.name;
        const size_t stream = sample.archive.size() - codedHeadSize;
        // Data parts of one byte more, exactly one block, one block and a
        // byte, and two blocks and a half.
        for (size_t dataPart : {stream + 1, size_t{10000}, size_t{10001}, size_t{25000}}) {
            Bytes variant = sample.archive;
            variant.insert(variant.end(), junk.begin(), junk.begin() + static_cast<long>(dataPart - stream));
            std::string why = Check(variant);
            if (why.empty()) why = CheckUndamagedPrefix(sample, UINT64_MAX);
            EXPECT_EQ(why, "") << sample.name << " with a data part of " << dataPart << " bytes";
        }
    }
}

} // namespace
