// Fuzz target: BuildTree and the code walk (AssignCodes) on any count table.
//
// The first input byte picks how the rest becomes 256 counts, little-endian,
// missing bytes taken as 0: 0 four bytes per count (any value: negative,
// huge, sums that wrap), 1 two bytes (signed), 2 one byte (signed: many
// absent and small counts), 3 one byte b giving 0 for b = 0, else 2^31 - b
// (counts near the top of the range: every sum wraps, trees grow deep).
// Checks:
// - without a positive count root is null;
// - otherwise the tree is a proper binary tree (every inner node has both
//   children, a leaf none) of 2k - 1 nodes whose leaves are exactly the k
//   symbols with a positive count, each once, with their counts; an inner
//   node's count is the wrapping sum of its children's;
// - it is the tree that the ordering and merging rules give, built here
//   again by a plain transcription of them;
// - AssignCodes writes the entries of the leaves only: length the leaf's
//   depth and, for a depth of 64 or less, code its path (1 for oneChild);
//   those codes are prefix-free.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/in_process.h"
#include "huffman/code_tree.h"
#include "huffman/symbol_counts.h"

namespace {

CountTable ReadCounts(const uint8_t* data, size_t size)
{
    CountTable counts = {};
    if (size == 0) return counts;
    const int mode = data[0] & 3;
    const uint8_t* rest = data + 1;
    const size_t n = size - 1;
    const size_t width = mode == 0 ? 4 : mode == 1 ? 2 : 1;
    for (size_t s = 0; s < 256; ++s) {
        uint32_t raw = 0;
        for (size_t b = 0; b < width; ++b) {
            size_t at = s * width + b;
            if (at < n) raw |= uint32_t{rest[at]} << (8 * b);
        }
        switch (mode) {
        case 0: counts[s] = static_cast<int32_t>(raw); break;
        case 1: counts[s] = static_cast<int16_t>(raw); break;
        case 2: counts[s] = static_cast<int8_t>(raw); break;
        default:
            counts[s] = raw == 0 ? 0 : static_cast<int32_t>((uint32_t{1} << 31) - raw);
            break;
        }
    }
    return counts;
}

// The tree-building rules, transcribed plainly: leaves in symbol order, the
// selection ordering with 8-bit positions, merge of the two last entries.
struct PlainNode {
    int symbol;  // -1 for an inner node
    int32_t count;
    int zero;    // index of the zero child, -1 in a leaf
    int one;
};

int PlainTree(const CountTable& counts, std::vector<PlainNode>& nodes)
{
    nodes.clear();
    int list[256];
    int last = -1;
    for (int s = 0; s < 256; ++s) {
        if (counts[s] > 0) {
            nodes.push_back({s, counts[s], -1, -1});
            list[++last] = static_cast<int>(nodes.size()) - 1;
        }
    }
    if (last < 0) return -1;
    auto order = [&](int upTo) {
        for (int i = 0; i <= upTo; ++i) {
            int m = i;
            for (uint8_t j = static_cast<uint8_t>(i + 1); j <= upTo; ++j) {
                if (nodes[list[j]].count > nodes[list[m]].count) m = j;
                if (j == 255) break;
            }
            std::swap(list[i], list[m]);
        }
    };
    order(last);
    while (last > 0) {
        --last;
        int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(nodes[list[last]].count) +
                                           static_cast<uint32_t>(nodes[list[last + 1]].count));
        nodes.push_back({-1, sum, list[last], list[last + 1]});
        list[last] = static_cast<int>(nodes.size()) - 1;
        order(last);
    }
    return list[0];
}

bool SameTree(const CodeNode* node, const std::vector<PlainNode>& nodes, int plain)
{
    const PlainNode& p = nodes[static_cast<size_t>(plain)];
    if (node->count != p.count) return false;
    if (p.symbol >= 0) return node->zeroChild == nullptr && node->symbol == p.symbol;
    return node->zeroChild != nullptr && SameTree(node->zeroChild, nodes, p.zero) &&
           SameTree(node->oneChild, nodes, p.one);
}

struct Leaf {
    uint8_t symbol;
    int depth;
    uint64_t path; // low 64 bits
};

// Checks the shape and collects the leaves; returns the number of nodes.
int Walk(const CodeNode* node, int depth, uint64_t path, std::vector<Leaf>& leaves)
{
    Require(depth <= 255, "no leaf lies deeper than 255 steps");
    const bool hasZero = node->zeroChild != nullptr;
    const bool hasOne = node->oneChild != nullptr;
    Require(hasZero == hasOne, "a node has both children or none");
    if (!hasZero) {
        leaves.push_back({node->symbol, depth, path});
        return 1;
    }
    const int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(node->zeroChild->count) +
                                             static_cast<uint32_t>(node->oneChild->count));
    Require(node->count == sum, "an inner node counts the wrapping sum of its children");
    return 1 + Walk(node->zeroChild, depth + 1, path << 1, leaves) +
           Walk(node->oneChild, depth + 1, path << 1 | 1, leaves);
}

// True when the shorter code is a prefix of the longer one.
bool IsPrefix(const CodeEntry& shorter, const CodeEntry& longer)
{
    return (longer.code >> (longer.length - shorter.length)) == shorter.code;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const CountTable counts = ReadCounts(data, size);
    ResetCore();
    BuildTree(counts);

    int positive = 0;
    for (int32_t c : counts) positive += c > 0;
    if (positive == 0) {
        Require(root == nullptr, "a table without a positive count gives no tree");
        ResetCore();
        return 0;
    }
    Require(root != nullptr, "a table with a positive count gives a tree");
    std::vector<Leaf> leaves;
    const int nodeCount = Walk(root, 0, 0, leaves);
    Require(nodeCount == 2 * positive - 1, "a tree of k leaves has 2k - 1 nodes");
    bool seen[256] = {};
    for (const Leaf& leaf : leaves) {
        Require(counts[leaf.symbol] > 0, "only symbols with a positive count are leaves");
        Require(!seen[leaf.symbol], "each symbol is one leaf");
        seen[leaf.symbol] = true;
    }

    std::vector<PlainNode> plain;
    const int plainRoot = PlainTree(counts, plain);
    Require(SameTree(root, plain, plainRoot), "the tree follows the ordering and merging rules");

    // Entries of symbols outside the tree must keep what they held.
    const CodeEntry untouched = {200, 0x5A5A5A5A5A5A5A5Aull};
    codeTable.fill(untouched);
    currentCode = {0, 0};
    AssignCodes(root);
    Require(currentCode.length == 0 && currentCode.code == 0, "the walk leaves its state at the root");
    for (int s = 0; s < 256; ++s) {
        if (!seen[s]) {
            Require(codeTable[s].length == untouched.length && codeTable[s].code == untouched.code,
                    "the walk writes no entry for a symbol outside the tree");
        }
    }
    std::vector<CodeEntry> shortCodes;
    for (const Leaf& leaf : leaves) {
        const CodeEntry& entry = codeTable[leaf.symbol];
        Require(entry.length == leaf.depth, "a code's length is its leaf's depth");
        if (leaf.depth > 64) continue;
        Require(entry.code == leaf.path, "a code of 64 steps or fewer is its leaf's path");
        if (leaves.size() > 1) shortCodes.push_back(entry);
    }
    // Sorted by code aligned to 64 bits, a prefix can only sit right before
    // a code it starts.
    auto aligned = [](const CodeEntry& e) { return e.length == 64 ? e.code : e.code << (64 - e.length); };
    std::sort(shortCodes.begin(), shortCodes.end(), [&](const CodeEntry& a, const CodeEntry& b) {
        return aligned(a) != aligned(b) ? aligned(a) < aligned(b) : a.length < b.length;
    });
    for (size_t i = 1; i < shortCodes.size(); ++i) {
        const CodeEntry& a = shortCodes[i - 1];
        const CodeEntry& b = shortCodes[i];
        Require(!IsPrefix(a.length <= b.length ? a : b, a.length <= b.length ? b : a),
                "the codes are prefix-free");
    }
    ResetCore();
    return 0;
}
