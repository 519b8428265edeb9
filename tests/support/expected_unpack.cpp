/*
 * Works out an unpack result in memory. ExpectUnpack decodes the head and settles the outcome; for
 * a coded method it builds the tree from the counts, has CheckTree compare the leaves' codes with
 * their paths, then walks the stream. The tree and its codes are held in root, codeTable and
 * currentCode, outside the function, so calls must not overlap.
 */
#include "expected_unpack.h"

#include <cstring>

#include "archive/archive_header.h"
#include "huffman/code_tree.h"
#include "huffman/symbol_counts.h"

namespace {

// Checks the shape of the tree below node and the codes of its leaves;
// returns the first problem found, or "".
std::string CheckTree(const CodeNode* node, int depth, uint64_t path)
{
    if (node->zeroChild == nullptr && node->oneChild == nullptr) {
        // Beyond 64 bits the first steps have been shifted out of path, so there is nothing whole
        // to compare.
        if (depth > 64) return "";
        const CodeEntry& entry = codeTable[node->symbol];
        if (entry.length != depth || entry.code != path) {
            return "the code of symbol " + std::to_string(node->symbol) + " is not its leaf's path";
        }
        return "";
    }
    if (node->zeroChild == nullptr || node->oneChild == nullptr) return "an inner node lacks a child";
    std::string problem = CheckTree(node->zeroChild, depth + 1, path << 1);
    return problem.empty() ? CheckTree(node->oneChild, depth + 1, path << 1 | 1) : problem;
}

} // namespace

ExpectedUnpack ExpectUnpack(const uint8_t* archive, size_t n)
{
    ExpectedUnpack e;
    if (n < headSize) {
        e.outcome = FatalShortRead;
        return e;
    }
    ArchiveHeader head = {};
    DecodeHead(archive, head);
    if (std::memcmp(head.signature, "VXPK", 4) != 0 || head.method > 2) {
        e.outcome = Rejected;
        return e;
    }
    if (head.method == 2) {
        e.decoded.assign(archive + headSize, archive + n);
        e.length = static_cast<int64_t>(e.decoded.size());
        return e;
    }
    if (n < codedHeadSize) {
        e.outcome = FatalShortRead;
        return e;
    }
    DecodeCountsAndSize(archive + headSize, head);
    const int64_t size = head.sourceSize;
    const uint64_t wanted = size > 0 ? static_cast<uint64_t>(size) : 0;
    uint64_t decodedCount = 0;
    uint8_t previous = 0;
    auto emit = [&](uint8_t symbol) {
        uint8_t byte = symbol;
        if (head.method == 1) {
            // Undoes the symbol previous - byte, modulo 256: symbol 0xFF after 0 gives 0 - 0xFF =
            // 1, and a following symbol 0 gives 1 - 0 = 1 again.
            byte = static_cast<uint8_t>(previous - symbol);
            previous = byte;
        }
        if (e.decoded.size() < wanted) e.decoded.push_back(byte);
        // Symbols past the wanted size count too, such as those read from the last byte's spare
        // bits; only a shortfall is damage.
        ++decodedCount;
    };

    ReleaseTrees();
    BuildTree(head.counts);
    if (root != nullptr && root->zeroChild == nullptr && root->oneChild == nullptr) {
        // A lone leaf: every symbol is that one, coded by no bits.
        for (uint64_t i = 0; i < wanted; ++i) emit(root->symbol);
    } else if (root != nullptr) {
        codeTable = {};
        currentCode = {0, 0};
        AssignCodes(root);
        e.problem = CheckTree(root, 0, 0);
        const CodeNode* node = root;
        // The walk needs a tree that passed the check: it looks at zeroChild alone to know a leaf,
        // so a node with one child could lead it to a null pointer.
        for (size_t i = codedHeadSize; i < n && e.problem.empty(); ++i) {
            for (int bit = 7; bit >= 0; --bit) {
                node = (archive[i] >> bit) & 1 ? node->oneChild : node->zeroChild;
                if (node->zeroChild == nullptr) {
                    emit(node->symbol);
                    node = root;
                }
            }
        }
    }
    e.damaged = size < 0 || decodedCount < wanted;
    // Without a tree nothing is restored and the file stays empty.
    e.length = root == nullptr ? 0 : static_cast<int64_t>(wanted);
    ReleaseTrees();
    return e;
}
