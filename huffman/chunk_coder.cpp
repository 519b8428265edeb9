#include "huffman/chunk_coder.h"

#include <cstring>

unsigned LongestCode(const CodeTable& codes, const CountTable& counts)
{
    unsigned longest = 0;
    for (int s = 0; s < 256; ++s) {
        if (counts[s] > 0 && codes[s].length > longest) longest = codes[s].length;
    }
    return longest;
}

namespace {

template <bool variation>
inline uint8_t SymbolOf(uint8_t byte, uint8_t& previous)
{
    if (!variation) return byte;
    const auto symbol = static_cast<uint8_t>(previous - byte);
    previous = byte;
    return symbol;
}

// Pending bits are right-aligned in `bits`: its low `count` bits are the
// stream's next bits, first bit highest; bits above them are stale. A store
// writes the count bits left-aligned as 8 bytes and keeps the incomplete byte
// pending, so at most 7 bits stay behind it.
inline void Store(uint8_t* out, size_t& pos, uint64_t bits, unsigned& count)
{
    // Left-aligned in two shifts, so a count of 0 never shifts by 64.
    const uint64_t word = __builtin_bswap64((bits << (63 - count)) << 1);
    std::memcpy(out + pos, &word, 8);
    pos += count >> 3;
    count &= 7;
}

template <bool variation>
uint64_t EncodeLoop(const CodeTable& codes, unsigned longest, uint8_t previous, const uint8_t* bytes,
                    size_t n, uint8_t* out)
{
    uint64_t bits = 0;
    unsigned count = 0;
    size_t pos = 0;
    size_t i = 0;
    // Four codes a store when they fit behind the at most 7 pending bits, as
    // they nearly always do; else two and two, which always fit for codes of
    // at most 28 bits.
    if (longest <= 28) {
        for (; i + 4 <= n; i += 4) {
            const uint8_t sa = SymbolOf<variation>(bytes[i], previous);
            const uint8_t sb = SymbolOf<variation>(bytes[i + 1], previous);
            const uint8_t sc = SymbolOf<variation>(bytes[i + 2], previous);
            const uint8_t sd = SymbolOf<variation>(bytes[i + 3], previous);
            const CodeEntry a = codes[sa];
            const CodeEntry b = codes[sb];
            const CodeEntry c = codes[sc];
            const CodeEntry d = codes[sd];
            const unsigned ab = a.length + b.length;
            const unsigned cd = c.length + d.length;
            const uint64_t first = a.code << b.length | b.code;
            const uint64_t second = c.code << d.length | d.code;
            if (ab + cd <= 56) {
                bits = (bits << ab | first) << cd | second;
                count += ab + cd;
            } else {
                bits = bits << ab | first;
                count += ab;
                Store(out, pos, bits, count);
                bits = bits << cd | second;
                count += cd;
            }
            Store(out, pos, bits, count);
        }
    }
    if (longest <= 56) {
        for (; i < n; ++i) {
            const uint8_t sa = SymbolOf<variation>(bytes[i], previous);
            const CodeEntry a = codes[sa];
            bits = bits << a.length | a.code;
            count += a.length;
            Store(out, pos, bits, count);
        }
    } else {
        // Longer codes go in two parts, so no part overflows the register.
        for (; i < n; ++i) {
            const uint8_t sa = SymbolOf<variation>(bytes[i], previous);
            const CodeEntry a = codes[sa];
            if (a.length > 32) {
                const unsigned high = a.length - 32u;
                bits = bits << high | a.code >> 32;
                count += high;
                Store(out, pos, bits, count);
                bits = bits << 32 | (a.code & 0xFFFFFFFFu);
                count += 32;
            } else {
                bits = bits << a.length | a.code;
                count += a.length;
            }
            Store(out, pos, bits, count);
        }
    }
    if (count != 0) out[pos] = static_cast<uint8_t>(bits << (8 - count));
    return uint64_t{pos} * 8 + count;
}

} // namespace

uint64_t EncodeChunk(const CodeTable& codes, unsigned longest, ByteModel model, uint8_t previous,
                     const uint8_t* bytes, size_t n, uint8_t* out)
{
    if (model == 0) return EncodeLoop<false>(codes, longest, previous, bytes, n, out);
    return EncodeLoop<true>(codes, longest, previous, bytes, n, out);
}

uint8_t PlaceBits(uint8_t* stream, unsigned shift, const uint8_t* piece, uint64_t bits)
{
    if (bits == 0) return 0;
    const size_t pieceBytes = static_cast<size_t>((bits + 7) / 8);
    if (shift == 0) {
        std::memcpy(stream, piece, pieceBytes);
        return 0;
    }
    // Stream byte j holds the low bits of piece[j - 1] and the high bits of
    // piece[j]; the last one the piece reaches is last.
    const size_t last = static_cast<size_t>((shift + bits - 1) / 8);
    size_t j = 1;
    for (; j + 8 <= pieceBytes && j + 7 <= last; j += 8) {
        uint64_t word;
        std::memcpy(&word, piece + j - 1, 8);
        const uint64_t placed = __builtin_bswap64(word) << (8 - shift) | piece[j + 7] >> shift;
        const uint64_t stored = __builtin_bswap64(placed);
        std::memcpy(stream + j, &stored, 8);
    }
    for (; j <= last; ++j) {
        const unsigned low = j < pieceBytes ? piece[j] >> shift : 0u;
        stream[j] = static_cast<uint8_t>(piece[j - 1] << (8 - shift) | low);
    }
    return static_cast<uint8_t>(piece[0] >> shift);
}
