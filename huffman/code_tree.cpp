#include "huffman/code_tree.h"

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
static const CodeNode* Build(const CountTable& counts, TreeStore* store, bool plain)
{
    store->used = 0;
    auto newNode = [store]() {
        CodeNode* node = &store->nodes[store->used++];
        *node = CodeNode{0, 0, nullptr, nullptr};
        return node;
    };
    CodeNode* nodeList[256];
    int leaves = 0;
    for (int s = 0; s < 256; ++s) {
        if (counts[s] > 0) {
            CodeNode* leaf = newNode();
            leaf->symbol = static_cast<uint8_t>(s);
            leaf->count = counts[s];
            nodeList[leaves++] = leaf;
        }
    }
    if (leaves == 0) return nullptr;
    int last = leaves - 1;
    OrderNodes(nodeList, static_cast<uint8_t>(last));
    while (last > 0) {
        --last;
        CodeNode* inner = newNode();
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
    return nodeList[0];
}

const CodeNode* BuildTreeInPlain(const CountTable& counts, TreeStore* store)
{
    return Build(counts, store, true);
}

const CodeNode* BuildTreeIn(const CountTable& counts, TreeStore* store)
{
    return Build(counts, store, false);
}
