// The coding kernel: one chunk of source bytes to its piece of the coded
// stream. It touches no file, no console and no module state, so threads and
// tests may call it freely; the caller places the pieces into one stream.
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
// model's byte before the chunk. The bits go into out from bit 7 of out[0]
// down, first code first; the last, partial byte has zero low bits. longest
// must be at least every code used (LongestCode), at most 64; a symbol
// without a code (length 0) adds no bits. out needs EncodeRoom(n * longest)
// bytes. Returns the number of bits written.
uint64_t EncodeChunk(const CodeTable& codes, unsigned longest, ByteModel model, uint8_t previous,
                     const uint8_t* bytes, size_t n, uint8_t* out);

// Places the first bits bits of piece (as EncodeChunk leaves them) at bit
// shift (0 to 7) of stream, so that the pieces of one stream can be placed
// by several threads at once: with shift 0 it stores every byte up to the one
// holding the last bit; otherwise it leaves stream[0], whose high shift bits
// belong to an earlier piece, alone and returns this piece's part of it, to
// be ORed in once all are placed. Stores no byte past the last bit's, and
// that one with zero low bits. Returns 0 when shift is 0.
uint8_t PlaceBits(uint8_t* stream, unsigned shift, const uint8_t* piece, uint64_t bits);
