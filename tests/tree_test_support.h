// Helpers for tests of the code tree and the code table.
#pragma once

#include <map>
#include <string>

#include "huffman/code_tree.h"
#include "huffman/symbol_counts.h"

// Builds the tree of counts and returns every leaf's code as a string of
// '0' and '1', by symbol, from the code walk.
inline std::map<int, std::string> CodesOf(const CountTable& counts)
{
    BuildTree(counts);
    std::map<int, std::string> codes;
    if (root == nullptr) return codes;
    currentCode = {0, 0};
    AssignCodes(root);
    for (int s = 0; s < 256; ++s) {
        if (counts[s] <= 0) continue;
        const CodeEntry e = codeTable[s];
        std::string bits;
        for (int b = e.length - 1; b >= 0; --b) bits += ((e.code >> b) & 1) ? '1' : '0';
        codes[s] = bits;
    }
    return codes;
}

// The path from the root to every leaf, read off the tree itself.
inline void PathsOf(const CodeNode* node, const std::string& path, std::map<int, std::string>& out)
{
    if (node->zeroChild == nullptr && node->oneChild == nullptr) {
        out[node->symbol] = path;
        return;
    }
    PathsOf(node->zeroChild, path + '0', out);
    PathsOf(node->oneChild, path + '1', out);
}
