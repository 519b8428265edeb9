#include "huffman/piece_decoder.h"

#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {
unsigned Gcd(unsigned a, unsigned b)
{
    while (b != 0) {
        const unsigned r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// The greatest common divisor of the depths of the leaves below node.
unsigned LeafDepthGcd(const CodeNode* node, unsigned depth, unsigned gcd)
{
    if (node->zeroChild == nullptr) return Gcd(gcd, depth);
    gcd = LeafDepthGcd(node->zeroChild, depth + 1, gcd);
    return gcd == 1 ? 1 : LeafDepthGcd(node->oneChild, depth + 1, gcd);
}
} // namespace

void BuildDecodeTables(const CodeNode* treeRoot, DecodeTables* tables)
{
    tables->root = treeRoot;
    tables->grid = LeafDepthGcd(treeRoot, 0, 0);
    for (uint32_t pattern = 0; pattern < (1u << tableBits); ++pattern) {
        const CodeNode* node = treeRoot;
        uint32_t symbols = 0;
        uint32_t count = 0;
        uint32_t used = 0;
        uint16_t starts = 0;
        SymbolTally weight{0, 0};
        for (unsigned b = 0; b < tableBits && count < 3; ++b) {
            node = ((pattern >> (tableBits - 1 - b)) & 1) ? node->oneChild : node->zeroChild;
            if (node->zeroChild == nullptr) {
                starts = static_cast<uint16_t>(starts | 1u << used);
                symbols |= static_cast<uint32_t>(node->symbol) << (8 * count);
                weight = TallySum(weight, symbolWeights[node->symbol]);
                ++count;
                used = b + 1;
                node = treeRoot;
            }
        }
        // Bits used stand lowest, so the shift that consumes them needs no
        // mask (the loop's critical path is lookup, shift, lookup), and the
        // count highest, so one shift gives it.
        tables->decode[pattern] = count << 30 | symbols << 6 | used;
        tables->starts[pattern] = starts;
        tables->weight[pattern] = weight;
    }
}

namespace {

inline uint8_t Restored(bool variation, uint8_t symbol, uint8_t& previous)
{
    if (!variation) return symbol;
    previous = static_cast<uint8_t>(previous - symbol);
    return previous;
}

// One step of the walk on bit; at a leaf its byte is restored into
// out[pos++] and the walk goes back to the root.
inline const CodeNode* Step(const CodeNode* node, unsigned bit, const CodeNode* top, bool variation,
                            uint8_t& previous, uint8_t* out, size_t& pos)
{
    node = bit != 0 ? node->oneChild : node->zeroChild;
    if (node->zeroChild != nullptr) return node;
    out[pos++] = Restored(variation, node->symbol, previous);
    return top;
}

inline unsigned BitAt(const uint8_t* bytes, size_t p)
{
    return (bytes[p >> 3] >> (7 - (p & 7))) & 1u;
}

// The tableBits bits from bit p on; bit p + 32 must lie within the bytes.
inline uint32_t PeekTableBits(const uint8_t* bytes, size_t p)
{
    uint32_t word;
    std::memcpy(&word, bytes + (p >> 3), 4);
    return (__builtin_bswap32(word) << (p & 7)) >> (32 - tableBits);
}

// Restores a table entry's symbols with one 4-byte store. Unused symbol
// slots hold 0, so under Variation the third byte is always the last
// restored one.
template <bool variation>
inline void PutEntry(uint8_t* at, uint32_t entry, uint8_t& last)
{
    uint32_t symbols = (entry >> 6) & 0xFFFFFF;
    if (variation) {
        const auto b0 = static_cast<uint8_t>(last - static_cast<uint8_t>(symbols));
        const auto b1 = static_cast<uint8_t>(b0 - static_cast<uint8_t>(symbols >> 8));
        const auto b2 = static_cast<uint8_t>(b1 - static_cast<uint8_t>(symbols >> 16));
        last = b2;
        symbols =
            static_cast<uint32_t>(b0) | static_cast<uint32_t>(b1) << 8 | static_cast<uint32_t>(b2) << 16;
    }
    std::memcpy(at, &symbols, 4);
}

template <bool variation>
size_t DecodeLoop(const DecodeTables& tables, const uint8_t* bytes, size_t n, WalkState* state, uint8_t* out)
{
    const CodeNode* const top = tables.root;
    const uint32_t* const table = tables.decode;
    // Bits not yet decoded, the next one at the top of the register; bits
    // below the count are either zero or the stream's own next bits.
    uint64_t bits = 0;
    unsigned count = 0;
    size_t next = 0;
    const CodeNode* node = state->node;
    uint8_t previous = state->previous;
    size_t pos = 0;

    for (;;) {
        if (count <= 56) {
            if (next + 8 <= n) {
                uint64_t word;
                std::memcpy(&word, bytes + next, 8);
                bits |= __builtin_bswap64(word) >> count;
                const unsigned take = (63 - count) >> 3;
                next += take;
                count += 8 * take;
            } else {
                while (count <= 56 && next < n) {
                    bits |= static_cast<uint64_t>(bytes[next++]) << (56 - count);
                    count += 8;
                }
            }
        }
        if (count == 0) break;
        if (node == top) {
            // Four lookups take at most 4 * tableBits (52) of the at least 56 bits a refill
            // leaves; none needs a test but for a code longer than the table.
            if (count >= 4 * tableBits) {
                int k = 0;
                for (; k < 4; ++k) {
                    const uint32_t entry = table[bits >> (64 - tableBits)];
                    if (entry < (1u << 30)) break;
                    bits <<= entry & 63;
                    count -= entry & 63;
                    PutEntry<variation>(out + pos, entry, previous);
                    pos += entry >> 30;
                }
                if (k == 4) continue;
            } else {
                const uint32_t entry = table[bits >> (64 - tableBits)];
                const uint32_t symbols = entry >> 30;
                const unsigned used = entry & 63;
                // Usable when its symbols lie within the bits really there.
                if (symbols != 0 && used <= count) {
                    bits <<= used;
                    count -= used;
                    PutEntry<variation>(out + pos, entry, previous);
                    pos += symbols;
                    continue;
                }
            }
        }
        // One step of the walk: codes longer than the table, a walk carried
        // in from the last piece, and the last bits of this one.
        node = Step(node, static_cast<unsigned>(bits >> 63), top, variation, previous, out, pos);
        bits <<= 1;
        --count;
    }
    state->node = node;
    state->previous = previous;
    return pos;
}

// Turns Variation symbols into bytes in place: byte k is byte k - 1 less
// symbol k, from previous on; returns the last byte (previous when n is 0).
uint8_t RestoreDifferencesPlain(uint8_t* bytes, size_t n, uint8_t previous)
{
    for (size_t k = 0; k < n; ++k) bytes[k] = previous = static_cast<uint8_t>(previous - bytes[k]);
    return previous;
}

// The same, sixteen bytes at a time: the running sums of a block's symbols
// need no earlier block, so the only chain from block to block is one
// subtraction and the broadcast of its last byte.
uint8_t RestoreDifferences(uint8_t* bytes, size_t n, uint8_t previous)
{
#if defined(__SSE2__)
    size_t k = 0;
    __m128i carry = _mm_set1_epi8(static_cast<char>(previous));
    for (; k + 16 <= n; k += 16) {
        __m128i sums = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + k));
        sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 1));
        sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 2));
        sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 4));
        sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 8));
        const __m128i restored = _mm_sub_epi8(carry, sums);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + k), restored);
        // Byte 15 into every lane: high byte of word 7, then spread.
        const __m128i last = _mm_srli_epi16(_mm_shufflehi_epi16(restored, 0xFF), 8);
        const __m128i both = _mm_or_si128(last, _mm_slli_epi16(last, 8));
        carry = _mm_shuffle_epi32(both, 0xFF);
    }
    previous = static_cast<uint8_t>(_mm_cvtsi128_si32(carry));
    return RestoreDifferencesPlain(bytes + k, n - k, previous);
#else
    return RestoreDifferencesPlain(bytes, n, previous);
#endif
}

// A lane's tally while it decodes: the two sums side by side in a vector
// register, where their adds take none of the registers that the lanes'
// walks need and neither sum carries into the other.
#if defined(__SSE2__)
using TallyRegister = __m128i;
inline TallyRegister TallyRegisterOf(SymbolTally t)
{
    return _mm_set_epi32(0, 0, static_cast<int>(t.b), static_cast<int>(t.a));
}
inline TallyRegister AddWeight(TallyRegister r, const SymbolTally& weight)
{
    return _mm_add_epi32(r, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&weight)));
}
inline SymbolTally TallyOfRegister(TallyRegister r)
{
    return SymbolTally{static_cast<uint32_t>(_mm_cvtsi128_si32(r)),
                       static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(r, 4)))};
}
#else
using TallyRegister = SymbolTally;
inline TallyRegister TallyRegisterOf(SymbolTally t)
{
    return t;
}
inline TallyRegister AddWeight(TallyRegister r, const SymbolTally& weight)
{
    return TallySum(r, weight);
}
inline SymbolTally TallyOfRegister(TallyRegister r)
{
    return r;
}
#endif

// A piece being decoded beside others.
struct Lane {
    const uint8_t* bytes;
    size_t n;
    size_t next; // the next byte to load
    uint64_t bits;
    unsigned count;
    const CodeNode* node;
    uint8_t previous;
    uint8_t* out;
    size_t pos;
    SymbolTally tally; // of the symbols restored so far, when tallying
};

// The lanes' state while they take turns, in plain locals: kept apart from
// the Lane records, whose fields the byte stores of the output could
// otherwise alias, so that the compiler keeps it all in registers. A lane's
// place in its stream is a byte and the bits used past it, and its bits are
// loaded afresh each turn, so three values a lane stay across turns; there
// is no walk node: in the loop every lane stands at the root between codes.
template <int lanes, bool tallying>
struct LaneRegisters {
    const uint8_t* at[lanes]; // the byte the next turn loads from
    unsigned used[lanes];     // bits of it already decoded, 0 to 7
    uint8_t* out[lanes];      // the next symbol to restore
    // Only when tallying: kept out of the other kernel altogether.
    TallyRegister tally[tallying ? lanes : 1];
};

// A code longer than the table, walked from the root over the count bits at
// the top of bits: its symbol goes to *out and its length is returned, or 0
// when it is longer than those bits.
[[gnu::noinline]] unsigned LongCode(const CodeNode* top, uint64_t bits, unsigned count, uint8_t* out)
{
    const CodeNode* node = top;
    for (unsigned used = 1; used <= count; ++used, bits <<= 1) {
        node = (bits >> 63) != 0 ? node->oneChild : node->zeroChild;
        if (node->zeroChild == nullptr) {
            *out = node->symbol;
            return used;
        }
    }
    return 0;
}

// One turn of lane i: 64 bits loaded from its byte, then up to four
// lookups from the root. A code longer than the table ends the turn, walked
// by LongCode; one longer than the bits loaded (only at the turn's first
// lookup, with at least 56 bits) makes the turn return false and leaves the
// lane as it was. Needs 8 bytes ahead. It takes at most 63 bits, so used's
// low 6 bits never wrap.
template <int lanes, int i, bool tally>
inline bool LaneTurn(LaneRegisters<lanes, tally>& r, const DecodeTables& tables)
{
    const uint32_t* const table = tables.decode;
    uint64_t word;
    std::memcpy(&word, r.at[i], 8);
    uint64_t bits = __builtin_bswap64(word) << r.used[i];
    // used adds up whole entries: its low 6 bits are the bits taken so far
    // (at most 7 + 52), one add a lookup in place of a mask and a
    // subtraction.
    uint32_t used = r.used[i];
    bool moved = true;
    for (int k = 0; k < 4; ++k) {
        const size_t index = bits >> (64 - tableBits);
        const uint32_t entry = table[index];
        if (entry < (1u << 30)) {
            const unsigned length = LongCode(tables.root, bits, 63 - (used & 63), r.out[i]);
            used += length;
            if (tally && length != 0) r.tally[i] = AddWeight(r.tally[i], symbolWeights[*r.out[i]]);
            r.out[i] += length != 0;
            moved = length != 0 || k != 0;
            break;
        }
        if (tally) r.tally[i] = AddWeight(r.tally[i], tables.weight[index]);
        bits <<= entry & 63;
        used += entry;
        // The count lands in the fourth byte, which the next store or the
        // room past the end takes.
        const uint32_t symbols = entry >> 6;
        std::memcpy(r.out[i], &symbols, 4);
        r.out[i] += entry >> 30;
    }
    r.at[i] += (used >> 3) & 7;
    r.used[i] = used & 7;
    return moved;
}

// Turns that every lane can take with 8 bytes ahead: a turn reads 8 bytes
// and moves on at most 7.
template <int lanes, bool tally>
size_t SafeTurns(const LaneRegisters<lanes, tally>& r, const uint8_t* const* end)
{
    size_t turns = SIZE_MAX;
    for (int i = 0; i < lanes; ++i) {
        const auto left = static_cast<size_t>(end[i] - r.at[i]);
        const size_t t = left < 8 ? 0 : (left - 8) / 7 + 1;
        turns = t < turns ? t : turns;
    }
    return turns;
}

// The lanes, every one at the root, restore symbols (under Variation, the
// caller turns them into bytes afterwards) while each has 8 bytes ahead,
// and with tally add up their weights into Lane::tally as they go.
// Returns the lane that met a code longer than its register, or -1.
template <int lanes, bool tally>
int DecodeLanes(const DecodeTables& tables, Lane* lane)
{
    LaneRegisters<lanes, tally> r;
    const uint8_t* end[lanes];
    for (int i = 0; i < lanes; ++i) {
        const size_t p = 8 * lane[i].next - lane[i].count;
        r.at[i] = lane[i].bytes + p / 8;
        r.used[i] = static_cast<unsigned>(p % 8);
        r.out[i] = lane[i].out + lane[i].pos;
        if (tally) r.tally[i] = TallyRegisterOf(lane[i].tally);
        end[i] = lane[i].bytes + lane[i].n;
    }
    // The lanes take turns: their chains of lookup, shift, lookup are
    // independent, and the processor overlaps them. Each lane's turn is
    // written out with its index a constant, so that its registers stay
    // registers; stuck has bit i set when lane i stopped.
    const auto round = [&]<int... i>(std::integer_sequence<int, i...>)
    {
        return ((LaneTurn<lanes, i, tally>(r, tables) ? 0u : 1u << i) | ...);
    };
    unsigned stuck = 0;
    for (size_t turns = SafeTurns(r, end); turns > 0 && stuck == 0; turns = SafeTurns(r, end)) {
        for (; turns > 0 && stuck == 0; --turns) stuck = round(std::make_integer_sequence<int, lanes>{});
    }
    for (int i = 0; i < lanes; ++i) {
        lane[i].next = static_cast<size_t>(r.at[i] - lane[i].bytes);
        lane[i].bits = 0;
        lane[i].count = 0;
        if (r.used[i] != 0) {
            lane[i].bits = static_cast<uint64_t>(lane[i].bytes[lane[i].next++]) << (56 + r.used[i]);
            lane[i].count = 8 - r.used[i];
        }
        lane[i].pos = static_cast<size_t>(r.out[i] - lane[i].out);
        if (tally) lane[i].tally = TallyOfRegister(r.tally[i]);
    }
    return stuck == 0 ? -1 : __builtin_ctz(stuck);
}

// Steps lane l's walk bit by bit, refilling as it goes, until it stands at
// the root again, or its bytes run out (first: at least one step). Symbols
// and tally as in the lanes.
template <bool tally>
void WalkToRoot(Lane& l, const CodeNode* top, bool first)
{
    const size_t from = l.pos;
    while (first || l.node != top) {
        first = false;
        if (l.count == 0) {
            if (l.next == l.n) return;
            l.bits = static_cast<uint64_t>(l.bytes[l.next++]) << 56;
            l.count = 8;
        }
        uint8_t ignored = 0;
        l.node = Step(l.node, static_cast<unsigned>(l.bits >> 63), top, false, ignored, l.out, l.pos);
        l.bits <<= 1;
        --l.count;
    }
    for (size_t k = from; tally && k < l.pos; ++k) l.tally = TallySum(l.tally, symbolWeights[l.out[k]]);
}

// The lanes of DecodePieces side by side, count of them (2 to maxLanes).
template <bool tally>
int DecodeLanesOf(const DecodeTables& tables, int count, Lane* lane)
{
    switch (count) {
    case 2: return DecodeLanes<2, tally>(tables, lane);
    case 3: return DecodeLanes<3, tally>(tables, lane);
    default: return DecodeLanes<4, tally>(tables, lane);
    }
}

// DecodePieces, with or without the tally: each form in a function of its
// own, so that the one does not change how the other is compiled.
template <bool tally>
[[gnu::noinline]] void DecodePiecesOf(const DecodeTables& tables, bool variation, int count,
                                      const uint8_t* const* bytes, const size_t* n, WalkState* states,
                                      uint8_t* const* out, size_t* made, SymbolTally* tallies)
{
    const CodeNode* const top = tables.root;
    Lane lane[maxLanes];
    for (int i = 0; i < count; ++i) {
        lane[i] = Lane{bytes[i], n[i], 0, 0, 0, states[i].node, states[i].previous, out[i], 0, {0, 0}};
    }
    if (count >= 2) {
        // The lanes restore symbols; under Variation each lane's symbols
        // become bytes afterwards, in a loop of its own, which keeps that
        // serial chain out of the lookups' way.
        for (int i = 0; i < count; ++i) WalkToRoot<tally>(lane[i], top, false);
        for (;;) {
            const int stuck = DecodeLanesOf<tally>(tables, count, lane);
            if (stuck < 0) break;
            WalkToRoot<tally>(lane[stuck], top, true);
        }
        for (int i = 0; variation && i < count; ++i) {
            lane[i].previous = RestoreDifferences(lane[i].out, lane[i].pos, lane[i].previous);
        }
    }
    // Each lane ends alone: its bits in the register up to a byte boundary
    // by single steps, then the rest of its bytes by the single decoder;
    // what it restores there is tallied from the bytes.
    for (int i = 0; i < count; ++i) {
        Lane& l = lane[i];
        const size_t from = l.pos;
        uint8_t previous = l.previous;
        while (l.count % 8 != 0) {
            l.node =
                Step(l.node, static_cast<unsigned>(l.bits >> 63), top, variation, l.previous, l.out, l.pos);
            l.bits <<= 1;
            --l.count;
        }
        const size_t at = l.next - l.count / 8;
        WalkState state{l.node, l.previous};
        l.pos += DecodePiece(tables, variation, l.bytes + at, l.n - at, &state, l.out + l.pos);
        states[i] = state;
        made[i] = l.pos;
        if (tally) {
            tallies[i] =
                TallySum(l.tally, TallyBlock(variation ? 1 : 0, l.out + from, l.pos - from, previous));
        }
    }
}

// The recording walk: a table entry's symbols at once, its code starts
// ORed into boundaries from the starts table, while 32 bits of the window
// are ahead (the entry and the four bytes of boundaries it touches lie
// within it); single steps for the rest and for codes longer than the table.
template <bool variation>
size_t RecordingLoop(const DecodeTables& tables, const uint8_t* bytes, size_t windowBits, uint8_t* boundaries,
                     WalkState* state, uint8_t* out, size_t startBit)
{
    std::memset(boundaries, 0, windowBits / 8);
    const CodeNode* const top = tables.root;
    const CodeNode* node = top;
    uint8_t previous = 0;
    size_t pos = 0;
    size_t p = startBit < windowBits ? startBit : windowBits;
    while (p < windowBits) {
        if (node == top && p + 32 <= windowBits) {
            const uint32_t index = PeekTableBits(bytes, p);
            const uint32_t entry = tables.decode[index];
            if (entry >= (1u << 30)) {
                uint32_t marks;
                std::memcpy(&marks, boundaries + (p >> 3), 4);
                marks |= static_cast<uint32_t>(tables.starts[index]) << (p & 7);
                std::memcpy(boundaries + (p >> 3), &marks, 4);
                PutEntry<variation>(out + pos, entry, previous);
                pos += entry >> 30;
                p += entry & 63;
                continue;
            }
        }
        if (node == top) boundaries[p >> 3] |= static_cast<uint8_t>(1u << (p & 7));
        node = Step(node, BitAt(bytes, p++), top, variation, previous, out, pos);
    }
    state->node = node;
    state->previous = previous;
    return pos;
}

} // namespace

void DecodePieces(const DecodeTables& tables, bool variation, int count, const uint8_t* const* bytes,
                  const size_t* n, WalkState* states, uint8_t* const* out, size_t* made, SymbolTally* tallies)
{
    if (tallies != nullptr) {
        DecodePiecesOf<true>(tables, variation, count, bytes, n, states, out, made, tallies);
    } else {
        DecodePiecesOf<false>(tables, variation, count, bytes, n, states, out, made, tallies);
    }
}

size_t DecodePiece(const DecodeTables& tables, bool variation, const uint8_t* bytes, size_t n,
                   WalkState* state, uint8_t* out)
{
    if (variation) return DecodeLoop<true>(tables, bytes, n, state, out);
    return DecodeLoop<false>(tables, bytes, n, state, out);
}

size_t DecodeRecording(const DecodeTables& tables, bool variation, const uint8_t* bytes, size_t windowBits,
                       uint8_t* boundaries, WalkState* state, uint8_t* out, size_t startBit)
{
    if (variation) return RecordingLoop<true>(tables, bytes, windowBits, boundaries, state, out, startBit);
    return RecordingLoop<false>(tables, bytes, windowBits, boundaries, state, out, startBit);
}

bool DecodeJoin(const CodeNode* treeRoot, bool variation, const uint8_t* bytes, size_t windowBits,
                const uint8_t* boundaries, WalkState* state, uint8_t* out, size_t* restored, size_t* joinBit)
{
    const CodeNode* node = state->node;
    size_t pos = 0;
    size_t p = 0;
    bool joined = false;
    while (p < windowBits) {
        if (node == treeRoot && ((boundaries[p >> 3] >> (p & 7)) & 1u) != 0) {
            joined = true;
            break;
        }
        node = Step(node, BitAt(bytes, p++), treeRoot, variation, state->previous, out, pos);
    }
    state->node = node;
    *restored = pos;
    *joinBit = p;
    return joined;
}

size_t CodesStartedBefore(const uint8_t* boundaries, size_t p)
{
    size_t total = 0;
    size_t whole = p / 8;
    size_t k = 0;
    for (; k + 8 <= whole; k += 8) {
        uint64_t word;
        std::memcpy(&word, boundaries + k, 8);
        total += static_cast<size_t>(__builtin_popcountll(word));
    }
    for (; k < whole; ++k) total += static_cast<size_t>(__builtin_popcount(boundaries[k]));
    if (p % 8 != 0)
        total += static_cast<size_t>(__builtin_popcount(boundaries[whole] & ((1u << (p % 8)) - 1)));
    return total;
}
