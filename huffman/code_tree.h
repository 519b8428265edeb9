// The code tree built from a table of counts.
//
// The tree is part of the archive format: an archive stores only its counts,
// and the reader must rebuild exactly the writer's tree. Every detail of
// BuildTree and OrderNodes (leaf order, the selection passes with their
// tie-breaks, the 8-bit wrap of the last pass at 256 leaves, which two
// entries are merged and which becomes which child) is therefore binding.
#pragma once

#include <cstdint>

#include "huffman/count_table.h"

struct CodeNode {
    uint8_t symbol;      // leaves only
    int32_t count;       // leaf: the symbol's count; inner node: wrapping sum of the children
    CodeNode* oneChild;  // subtree of a 1 bit; null in a leaf
    CodeNode* zeroChild; // subtree of a 0 bit; null in a leaf
};

// Room for every node of one tree: k leaves make 2k - 1 nodes, at most 511.
// The library's trees live in a store that its caller owns (a context).
struct TreeStore {
    CodeNode nodes[511];
    int used;
};

// Builds the tree of counts into store (its earlier tree is overwritten)
// and returns the root; null when no count is positive. Counts may come
// from an untrusted archive. Plain: the whole list ordered again after every
// merge, the definition that the fast build is tested against.
const CodeNode* BuildTreeIn(const CountTable& counts, TreeStore* store);
const CodeNode* BuildTreeInPlain(const CountTable& counts, TreeStore* store);

// ---- the dialogue's code tree (huffman/tree_root.cpp) ----

// Root of the tree built last; null when the last table had no positive count.
extern CodeNode* root;

// Builds the tree of the symbols whose count is positive (counts may come
// from an untrusted archive: negative counts create no leaf, sums wrap) and
// sets root. A table without a positive count sets root to null. Nodes are
// never released while the program runs; a failed allocation is fatal (203).
void BuildTree(const CountTable& counts);

// The same tree by the plain procedure: the whole list ordered again with
// OrderNodes after every merge. The definition that BuildTree is tested
// against; about k^3/6 comparisons for k leaves.
void BuildTreePlain(const CountTable& counts);

// The ordering pass of BuildTree over nodeList positions 0..last: selection
// passes that bring the first entry of the largest count to each position by
// an exchange. Positions are 8-bit: with last = 255 the final pass scans
// positions 0..255 again. Exposed for tests.
void OrderNodes(CodeNode** nodeList, uint8_t last);

// Releases every node of every tree and sets root to null. Only harnesses
// that build many trees in one process call it.
void ReleaseTrees();
