// The coding kernel: one chunk of source bytes to its piece of the coded
// stream. It touches no file, no console and no module state, so threads and
// tests may call it freely; the caller stitches the pieces into one stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "huffman/symbol_counts.h"

// The longest code among the symbols that counts marks as present: what
// decides which coding loop may be used.
unsigned LongestCode(const CodeTable& codes, const CountTable& counts);

// Bytes of room EncodeChunk needs for a piece of bits bits.
constexpr size_t EncodeRoom(uint64_t bits)
{
    return static_cast<size_t>(bits / 8) + 16;
}

// Codes bytes[0..n) under model (0 Normal, else Variation) with codes, previous being the Variation
// model's byte before the chunk, and counts the symbols it codes into counts
// (added to what it holds): what was coded can be checked against what was
// measured at no extra pass. The bits go into out from bit 7 of out[0] down,
// first code first; the last, partial byte has zero low bits. longest must
// be at least every code used (LongestCode), at most 64. out needs
// EncodeRoom(n * longest) bytes. Returns the number of bits written.
uint64_t EncodeChunk(const CodeTable& codes, unsigned longest, ByteModel model, uint8_t previous,
                     const uint8_t* bytes, size_t n, uint8_t* out, CountTable& counts);

// Appends the first bits bits of piece (as EncodeChunk leaves them) to a
// stream whose last byte holds pendingBits (0 to 7) bits in its high
// positions, low bits zero: the stream ends at stream + pendingBits / 8.
// stream needs room for (pendingBits + bits) / 8 + 8 bytes. Returns the
// pending bits of the new last byte.
unsigned AppendBits(uint8_t* stream, unsigned pendingBits, const uint8_t* piece, uint64_t bits);
