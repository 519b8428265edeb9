// The decoding kernels: coded bytes to restored bytes by the code tree, for a
// piece of the stream that may start in the middle of a walk, or at a guessed
// code boundary. They touch no file, no console and no module state; tables
// and walk state are parameters.
//
// Parallel decoding rests on one fact: a walk that stands at the root at bit
// position p decodes the same symbols from p on, whatever came before. A
// piece decoded from a guessed start therefore agrees with the true decoding
// from the first code boundary that both share (the join), and DecodeJoin
// finds it by continuing the true walk into the piece.
#pragma once

#include <cstddef>
#include <cstdint>

#include "huffman/code_tree.h"
#include "huffman/symbol_tally.h"

// Lookup tables for a tree with at least two leaves, built once per tree.
// decode: for every value of the next tableBits bits, the up to three symbols
// that a walk from the root completes within them and the bits they take.
// starts: bit j set where one of decode's symbols starts j bits in, for walks
// that record every code boundary. weight: the tally of decode's symbols,
// which a lookup adds when the decoder tallies what it restores.
// 13 bits measured 1.04-1.17x faster than 12 on one core for text, ELF and
// a tar (a signal unchanged), for tables of 48 KiB; four lookups still fit
// in the at least 57 bits that a lane's turn loads.
constexpr unsigned tableBits = 13;
struct DecodeTables {
    const CodeNode* root;
    // Every code's length is a multiple of grid (the greatest common divisor
    // of the lengths), so every code boundary lies on a multiple of grid
    // bits from the stream's start: a guessed start on that grid is often,
    // and for codes of one length always, a true one.
    unsigned grid;
    uint32_t decode[1u << tableBits];
    uint16_t starts[1u << tableBits];
    SymbolTally weight[1u << tableBits];
};

void BuildDecodeTables(const CodeNode* treeRoot, DecodeTables* tables);

// Where a walk stands between pieces: the node reached (the root at a code
// boundary) and, under Variation, the last restored byte.
struct WalkState {
    const CodeNode* node;
    uint8_t previous;
};

// Room that DecodePiece and the recording walk need in out for n coded
// bytes: every code has at least one bit, so at most 8 symbols a byte.
constexpr size_t DecodeRoom(size_t n)
{
    return 8 * n + 16;
}

// Decodes all 8n bits of bytes[0..n) from state (carried in and out) into
// out, variation choosing the model. Returns the number of bytes restored.
// out needs DecodeRoom(n) bytes.
size_t DecodePiece(const DecodeTables& tables, bool variation, const uint8_t* bytes, size_t n,
                   WalkState* state, uint8_t* out);

// Decodes up to maxLanes pieces at once, interleaved in one loop so that
// their independent lookups overlap: the same as DecodePiece on each piece
// i (bytes[i], n[i], states[i], out[i]); made[i] receives its count.
// tallies, when not null, receives each piece's tally of the symbols it
// restored (TallyBlock of them), summed as they are decoded.
constexpr int maxLanes = 4;
void DecodePieces(const DecodeTables& tables, bool variation, int count, const uint8_t* const* bytes,
                  const size_t* n, WalkState* states, uint8_t* const* out, size_t* made,
                  SymbolTally* tallies = nullptr);

// Decodes bits startBit to windowBits (a multiple of 8, at most 8n) of bytes
// from the root with previous 0, as if a code started at startBit, and sets
// bit p of boundaries (windowBits / 8 bytes, cleared first) for every
// position p below windowBits at which a code starts on this walk. The
// walk's state at bit windowBits goes to *state; returns the bytes restored
// into out.
size_t DecodeRecording(const DecodeTables& tables, bool variation, const uint8_t* bytes, size_t windowBits,
                       uint8_t* boundaries, WalkState* state, uint8_t* out, size_t startBit = 0);

// Continues a true walk (state) into a piece whose recording walk left
// boundaries over its first windowBits bits, until it stands at the root at
// a recorded boundary: there both walks agree. Symbols it completes on the
// way go into out (under Variation restored from state->previous). Returns
// true with *joinBit set at the join; false when the walk reached windowBits
// without one (state then stands at bit windowBits). *restored receives the
// number of bytes restored either way.
bool DecodeJoin(const CodeNode* treeRoot, bool variation, const uint8_t* bytes, size_t windowBits,
                const uint8_t* boundaries, WalkState* state, uint8_t* out, size_t* restored, size_t* joinBit);

// Restored bytes of a recording walk that lie before bit p: the codes it
// started below p.
size_t CodesStartedBefore(const uint8_t* boundaries, size_t p);
