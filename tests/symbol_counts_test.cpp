// Counting under both models, and the fast counter against the plain one.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "archive/archive_header.h"
#include "huffman/symbol_counts.h"
#include "huffman/symbol_tally.h"

namespace {

CountTable CountWith(void (*count)(ByteModel, const uint8_t*, size_t, CountTable&, uint8_t&),
                     PackMethod model, const std::vector<uint8_t>& bytes, size_t block)
{
    CountTable counts{};
    uint8_t previous = 0;
    for (size_t at = 0; at < bytes.size(); at += block) {
        size_t n = std::min(block, bytes.size() - at);
        count(model, bytes.data() + at, n, counts, previous);
    }
    return counts;
}

// size bytes of one of four kinds: noise, a ramp, four values, words.
std::vector<uint8_t> Sample(std::mt19937& random, size_t size, int kind)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = kind == 0   ? static_cast<uint8_t>(random())
                   : kind == 1 ? static_cast<uint8_t>(i * 3)
                   : kind == 2 ? static_cast<uint8_t>(random() % 4)
                               : static_cast<uint8_t>("text of words "[random() % 14]);
    }
    return bytes;
}

TEST(SymbolCounts, VariationCountsDifferencesFromAStartOfZero)
{
    // 0x01 first: its symbol is 0 - 1 = 0xFF. Then 0x01 again: 0; then 0x03: 1 - 3 = 0xFE.
    const std::vector<uint8_t> bytes = {0x01, 0x01, 0x03};
    CountTable counts = CountWith(CountBlockPlain, Variation, bytes, 10000);
    EXPECT_EQ(counts[0xFF], 1);
    EXPECT_EQ(counts[0x00], 1);
    EXPECT_EQ(counts[0xFE], 1);
}

TEST(SymbolCounts, RunOfOneValueUnderBothModels)
{
    const std::vector<uint8_t> bytes(5000, 0x41);
    CountTable normal = CountWith(CountBlock, Normal, bytes, 10000);
    EXPECT_EQ(normal[0x41], 5000);
    CountTable variation = CountWith(CountBlock, Variation, bytes, 10000);
    EXPECT_EQ(variation[static_cast<uint8_t>(0 - 0x41)], 1);
    EXPECT_EQ(variation[0], 4999);
}

// The fast counter, with its interleaved tables and per-block differences,
// must give the plain counts for any data and any block split.
TEST(SymbolCounts, FastCountingEqualsPlainCounting)
{
    std::mt19937 random(777);
    for (int round = 0; round < 200; ++round) {
        size_t size = random() % 30000;
        const std::vector<uint8_t> bytes = Sample(random, size, round % 4);
        size_t block = 1 + random() % 10000;
        for (PackMethod model : {Normal, Variation}) {
            EXPECT_EQ(CountWith(CountBlock, model, bytes, block),
                      CountWith(CountBlockPlain, model, bytes, block))
                << "round " << round << " model " << model;
        }
    }
}

// Counting pairs gives both models' plain counts at once, for any data,
// any split into parts counted with the byte before each, and parts
// counted into separate tables that are added up afterwards.
TEST(SymbolCounts, PairCountingEqualsPlainCountingOfBothModels)
{
    std::mt19937 random(778);
    std::vector<uint32_t> tables(2 * pairCountEntries);
    for (int round = 0; round < 60; ++round) {
        size_t size = random() % 50000;
        const std::vector<uint8_t> bytes = Sample(random, size, round % 4);
        std::fill(tables.begin(), tables.end(), 0u);
        size_t block = 1 + random() % 10000;
        for (size_t at = 0, part = 0; at < size; at += block, ++part) {
            const uint8_t previous = at == 0 ? 0 : bytes[at - 1];
            CountPairs(tables.data() + part % 2 * pairCountEntries, previous, bytes.data() + at,
                       std::min(block, size - at));
        }
        CountTable normal{};
        CountTable variation{};
        AddPairCounts(tables.data(), normal, variation);
        AddPairCounts(tables.data() + pairCountEntries, normal, variation);
        EXPECT_EQ(normal, CountWith(CountBlockPlain, Normal, bytes, block)) << "round " << round;
        EXPECT_EQ(variation, CountWith(CountBlockPlain, Variation, bytes, block)) << "round " << round;
    }
}

} // namespace

// The tally that a restore's check takes: summed over any split of the bytes
// it is the tally of their counts, under both models.
TEST(SymbolTally, TheTallyOfTheBytesIsTheTallyOfTheirCounts)
{
    std::mt19937 random(5);
    for (int kind = 0; kind < 4; ++kind) {
        for (PackMethod model : {Normal, Variation}) {
            const std::vector<uint8_t> bytes = Sample(random, 20000 + random() % 5000, kind);
            for (size_t block : {size_t{1}, size_t{7}, size_t{4096}, bytes.size()}) {
                SymbolTally tally{0, 0};
                uint8_t previous = 0;
                for (size_t at = 0; at < bytes.size(); at += block) {
                    const size_t n = std::min(block, bytes.size() - at);
                    tally = TallySum(tally, TallyBlock(model, bytes.data() + at, n, previous));
                }
                EXPECT_EQ(tally, TallyOfCounts(CountWith(CountBlockPlain, model, bytes, 10000)))
                    << "kind " << kind << " model " << model << " block " << block;
            }
        }
    }
}

// Counts that differ in a way the check must see give other tallies: one
// symbol restored as another (every pair: the weights differ in both sums),
// and a sample of wider changes.
TEST(SymbolTally, DifferentCountsGiveDifferentTallies)
{
    for (int x = 0; x < 256; ++x) {
        for (int y = x + 1; y < 256; ++y) {
            ASSERT_NE(symbolWeights[x].a, symbolWeights[y].a) << x << " " << y;
            ASSERT_NE(symbolWeights[x].b, symbolWeights[y].b) << x << " " << y;
        }
    }
    std::mt19937 random(9);
    CountTable counts{};
    for (int32_t& c : counts) c = static_cast<int32_t>(random() % 100000);
    const SymbolTally tally = TallyOfCounts(counts);
    for (int round = 0; round < 2000; ++round) {
        CountTable changed = counts;
        // As many symbols gained as lost: the check already holds the total.
        for (int k = 0; k < 1 + round % 8; ++k) {
            const auto n = static_cast<int32_t>(1 + random() % 50);
            changed[random() % 256] += n;
            changed[random() % 256] -= n;
        }
        if (changed == counts) continue;
        EXPECT_NE(TallyOfCounts(changed), tally) << "round " << round;
    }
}
