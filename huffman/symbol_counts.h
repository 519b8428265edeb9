// Symbol counting under the two byte models, and the code of every symbol.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "huffman/code_tree.h"
#include "huffman/count_table.h"
#include "platform/files.h"

// A byte model is given as the archive's method word (PackMethod, beside
// the archive head): 0 (Normal) counts the byte values themselves, any other
// value (Variation) the differences (previous byte - byte) mod 256.
using ByteModel = uint16_t;

// One symbol's code: length bits, sent from bit (length - 1) down to bit 0.
// 64 bits hold every path of a tree that a source under 2 GiB can produce.
struct CodeEntry {
    uint8_t length;
    uint64_t code;
};

using CodeTable = std::array<CodeEntry, 256>;

// Writes the code of every leaf of the tree below treeRoot (null: none) into
// codes; entries of other symbols keep what they held. The same codes as the
// dialogue's AssignCodes, with the walk's state kept locally.
void AssignCodesIn(const CodeNode* treeRoot, CodeTable* codes);

// Counts one block of bytes under model (any value but Normal counts as
// Variation), carrying the previous byte of the Variation model across calls.
// Plain reference form, and a fast form that must give the same counts.
void CountBlockPlain(ByteModel model, const uint8_t* bytes, size_t n, CountTable& counts,
                     uint8_t& previousByte);
void CountBlock(ByteModel model, const uint8_t* bytes, size_t n, CountTable& counts, uint8_t& previousByte);

// Both models from one count a byte: pairs holds a count for every pair of
// a byte and the one before it (index previous * 256 + byte), whose sums
// give the Normal counts (each byte) and the Variation counts (each
// previous - byte). One increment a byte, where counting the models apart
// takes two: 1.3-1.5x faster on text, programs, signals and random bytes.
// The table has two halves that bytes take in turn, so that a run of one
// pair does not wait on its own increments (1.2x on text and programs).
constexpr size_t pairCountEntries = 2 * 256 * 256;

// Adds the pairs of bytes[0..n), the first one's with previousByte.
void CountPairs(uint32_t* pairs, uint8_t previousByte, const uint8_t* bytes, size_t n);

// Adds what pairs counted to the two models' counts, wrapping as they do.
void AddPairCounts(const uint32_t* pairs, CountTable& normal, CountTable& variation);

// ---- the dialogue's records and passes (huffman/count_symbols.cpp) ----

// Written by AssignCodes for the leaves of the tree it walks; entries of other
// symbols keep what they held.
extern CodeTable codeTable;

// The walk's depth and path; {0, 0} between walks.
extern CodeEntry currentCode;

// The statistics pass: rewinds source, counts all of it in blocks of
// bufferSize bytes read into buffer, builds the tree (root) and fills
// codeTable for every symbol with a positive count. Its file operations are
// not tested: a failure is only noted (NoteError) and ends the reading.
void CountSymbols(ByteModel model, FileHandle source, CountTable& counts, uint8_t* buffer, size_t bufferSize);

// Writes the codes of the leaves below node, taking currentCode as node's
// depth and path. node is never null.
void AssignCodes(const CodeNode* node);
