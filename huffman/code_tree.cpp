#include "huffman/code_tree.h"

#include <cstdlib>

#include "platform/fatal.h"

CodeNode* root = nullptr;

namespace {

constexpr Site siteNodeAllocation = MakeSite(codeTreeModule, 0x0001);

// Nodes come one at a time from chunks that stay linked from here, so that
// they remain reachable (and can be released by a harness) although the
// program itself never frees them.
constexpr int nodesPerChunk = 512;

struct NodeChunk {
    NodeChunk* next;
    int used;
    CodeNode nodes[nodesPerChunk];
};

NodeChunk* chunks = nullptr;

CodeNode* NewNode()
{
    if (chunks == nullptr || chunks->used == nodesPerChunk) {
        auto* chunk = static_cast<NodeChunk*>(std::malloc(sizeof(NodeChunk)));
        if (chunk == nullptr) FatalError(ErrorNodeAllocation, siteNodeAllocation);
        chunk->next = chunks;
        chunk->used = 0;
        chunks = chunk;
    }
    CodeNode* node = &chunks->nodes[chunks->used++];
    *node = CodeNode{0, 0, nullptr, nullptr};
    return node;
}

} // namespace

void OrderNodes(CodeNode** nodeList, uint8_t last)
{
    for (int i = 0; i <= last; ++i) {
        int m = i;
        // The scan starts at (i + 1) mod 256: for i = 255 it wraps to 0 and
        // runs over the whole list once more.
        for (int j = (i + 1) & 0xFF; j <= last; ++j) {
            if (nodeList[j]->count > nodeList[m]->count) m = j;
        }
        CodeNode* held = nodeList[i];
        nodeList[i] = nodeList[m];
        nodeList[m] = held;
    }
}

// OrderNodes for a list whose positions 0..last-1 are already in descending
// order, as every ordering without the 8-bit wrap leaves them, and whose
// position last holds the node just merged. Each selection pass i then finds
// its maximum either at i or at last (positions i..last-1 stay descending
// from pass to pass), so one comparison per pass puts the same entry at
// every position, ties included, as the full passes would.
static void OrderAfterMerge(CodeNode** nodeList, int last)
{
    for (int i = 0; i < last; ++i) {
        if (nodeList[last]->count > nodeList[i]->count) {
            CodeNode* held = nodeList[i];
            nodeList[i] = nodeList[last];
            nodeList[last] = held;
        }
    }
}

// Both builds share everything but the ordering after a merge.
static void Build(const CountTable& counts, bool plain)
{
    CodeNode* nodeList[256];
    int leaves = 0;
    for (int s = 0; s < 256; ++s) {
        if (counts[s] > 0) {
            CodeNode* leaf = NewNode();
            leaf->symbol = static_cast<uint8_t>(s);
            leaf->count = counts[s];
            nodeList[leaves++] = leaf;
        }
    }
    if (leaves == 0) {
        root = nullptr;
        return;
    }
    int last = leaves - 1;
    OrderNodes(nodeList, static_cast<uint8_t>(last));
    while (last > 0) {
        --last;
        CodeNode* inner = NewNode();
        inner->zeroChild = nodeList[last];
        inner->oneChild = nodeList[last + 1];
        inner->count = static_cast<int32_t>(static_cast<uint32_t>(inner->oneChild->count) +
                                            static_cast<uint32_t>(inner->zeroChild->count));
        nodeList[last] = inner;
        // Only the first ordering of 256 leaves wraps and leaves the list
        // out of order; the ordering right after it must be the full one.
        if (plain || last == 254) {
            OrderNodes(nodeList, static_cast<uint8_t>(last));
        } else {
            OrderAfterMerge(nodeList, last);
        }
    }
    root = nodeList[0];
}

void BuildTreePlain(const CountTable& counts)
{
    Build(counts, true);
}

void BuildTree(const CountTable& counts)
{
    Build(counts, false);
}

void ReleaseTrees()
{
    while (chunks != nullptr) {
        NodeChunk* next = chunks->next;
        std::free(chunks);
        chunks = next;
    }
    root = nullptr;
}
