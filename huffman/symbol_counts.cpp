#include "huffman/symbol_counts.h"

void CountBlockPlain(ByteModel model, const uint8_t* bytes, size_t n, CountTable& counts,
                     uint8_t& previousByte)
{
    for (size_t i = 0; i < n; ++i) {
        uint8_t symbol = bytes[i];
        if (model != 0) {
            symbol = static_cast<uint8_t>(previousByte - bytes[i]);
            previousByte = bytes[i];
        }
        // Signed 32-bit additions that wrap, as the archive's counts do.
        counts[symbol] = static_cast<int32_t>(static_cast<uint32_t>(counts[symbol]) + 1);
    }
}

// Adds the byte values of bytes[0..n) to four interleaved tables, so that
// runs of one value do not wait on one another's increment.
static void CountInto(uint32_t (&lanes)[4][256], const uint8_t* bytes, size_t n)
{
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++lanes[0][bytes[i]];
        ++lanes[1][bytes[i + 1]];
        ++lanes[2][bytes[i + 2]];
        ++lanes[3][bytes[i + 3]];
    }
    for (; i < n; ++i) ++lanes[0][bytes[i]];
}

void CountBlock(ByteModel model, const uint8_t* bytes, size_t n, CountTable& counts, uint8_t& previousByte)
{
    uint32_t lanes[4][256] = {};
    if (model == 0) {
        CountInto(lanes, bytes, n);
    } else if (n > 0) {
        // The symbol of byte i needs only bytes i - 1 and i: the differences
        // of a chunk come out of one loop the compiler vectorises, and are
        // then counted like bytes.
        constexpr size_t chunk = 4096;
        uint8_t symbols[chunk];
        uint8_t previous = previousByte;
        for (size_t at = 0; at < n; at += chunk) {
            const size_t m = n - at < chunk ? n - at : chunk;
            const uint8_t* part = bytes + at;
            symbols[0] = static_cast<uint8_t>(previous - part[0]);
            for (size_t k = 1; k < m; ++k) symbols[k] = static_cast<uint8_t>(part[k - 1] - part[k]);
            previous = part[m - 1];
            CountInto(lanes, symbols, m);
        }
        previousByte = previous;
    }
    for (int s = 0; s < 256; ++s) {
        // Counts are signed 32-bit and wrap like the running additions would.
        uint32_t sum = lanes[0][s] + lanes[1][s] + lanes[2][s] + lanes[3][s];
        counts[s] = static_cast<int32_t>(static_cast<uint32_t>(counts[s]) + sum);
    }
}

// Where a table of pairs' second half starts.
constexpr size_t pairHalf = pairCountEntries / 2;

void CountPairs(uint32_t* pairs, uint8_t previousByte, const uint8_t* bytes, size_t n)
{
    uint32_t* const other = pairs + pairHalf;
    uint32_t previous = previousByte;
    size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const uint32_t first = bytes[i];
        const uint32_t second = bytes[i + 1];
        ++pairs[previous << 8 | first];
        ++other[first << 8 | second];
        previous = second;
    }
    if (i < n) ++pairs[previous << 8 | bytes[i]];
}

void AddPairCounts(const uint32_t* pairs, CountTable& normal, CountTable& variation)
{
    uint32_t bytes[256] = {};
    uint32_t differences[256] = {};
    for (uint32_t previous = 0; previous < 256; ++previous) {
        const uint32_t* row = pairs + (previous << 8);
        const uint32_t* otherRow = row + pairHalf;
        for (uint32_t byte = 0; byte < 256; ++byte) {
            const uint32_t both = row[byte] + otherRow[byte];
            bytes[byte] += both;
            differences[(previous - byte) & 255] += both;
        }
    }
    for (int s = 0; s < 256; ++s) {
        normal[s] = static_cast<int32_t>(static_cast<uint32_t>(normal[s]) + bytes[s]);
        variation[s] = static_cast<int32_t>(static_cast<uint32_t>(variation[s]) + differences[s]);
    }
}

namespace {
// The walk of AssignCodes with its depth and path in a local record.
void Walk(const CodeNode* node, CodeEntry* at, CodeTable* codes)
{
    if (node->zeroChild == nullptr && node->oneChild == nullptr) (*codes)[node->symbol] = *at;
    const uint64_t path = at->code;
    ++at->length;
    at->code = path << 1;
    if (node->zeroChild != nullptr) Walk(node->zeroChild, at, codes);
    at->code = path << 1 | 1;
    if (node->oneChild != nullptr) Walk(node->oneChild, at, codes);
    at->code = path;
    --at->length;
}
} // namespace

void AssignCodesIn(const CodeNode* treeRoot, CodeTable* codes)
{
    CodeEntry at{0, 0};
    if (treeRoot != nullptr) Walk(treeRoot, &at, codes);
}
