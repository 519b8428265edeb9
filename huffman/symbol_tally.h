// The tally of restored symbols that a restore's check holds to the counts
// in the archive's head. Counting every restored symbol into a table cost a
// one-core restore a fifth of its time; a tally is summed by the decoder as
// it goes, one load and one add a table lookup, with no store.
//
// A tally is two sums, each modulo 2^32, of fixed pseudo-random weights of
// the symbols (one weight of each pair per sum). Equal counts give equal
// tallies; unequal counts give equal ones only when the weighted sums of the
// differences vanish in both, which for damage unrelated to the weights
// happens about once in 2^64. Counts modulo 2^32 fix the tally, as they fix
// the head's counts, which are signed 32-bit and wrap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "huffman/count_table.h"
#include "huffman/symbol_counts.h"

struct SymbolTally {
    uint32_t a;
    uint32_t b;
};

constexpr bool operator==(SymbolTally x, SymbolTally y)
{
    return x.a == y.a && x.b == y.b;
}

constexpr SymbolTally TallySum(SymbolTally x, SymbolTally y)
{
    return SymbolTally{x.a + y.a, x.b + y.b};
}

constexpr SymbolTally TallyLess(SymbolTally x, SymbolTally y)
{
    return SymbolTally{x.a - y.a, x.b - y.b};
}

// n times the weights of t, modulo 2^32 like every sum.
constexpr SymbolTally TallyTimes(SymbolTally t, uint64_t n)
{
    const auto m = static_cast<uint32_t>(n);
    return SymbolTally{t.a * m, t.b * m};
}

namespace symbol_tally_detail {
// A well-mixed 64-bit function of x (the finaliser of a splitting generator).
constexpr uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

constexpr std::array<SymbolTally, 256> Weights()
{
    std::array<SymbolTally, 256> weights{};
    for (uint64_t s = 0; s < 256; ++s) {
        const uint64_t w = Mix(s);
        weights[s] = SymbolTally{static_cast<uint32_t>(w), static_cast<uint32_t>(w >> 32)};
    }
    return weights;
}
} // namespace symbol_tally_detail

// The weights: one symbol's tally. Fixed, since tallies of one archive are
// compared across calls and threads.
inline constexpr std::array<SymbolTally, 256> symbolWeights = symbol_tally_detail::Weights();

// The tally of symbols with the given counts (each taken modulo 2^32).
SymbolTally TallyOfCounts(const CountTable& counts);

// The tally of the symbols of bytes[0..n) under model (as CountBlock takes
// it), carrying the previous byte across calls as CountBlock does. The
// plain form that defines what the decoder sums.
SymbolTally TallyBlock(ByteModel model, const uint8_t* bytes, size_t n, uint8_t& previousByte);
