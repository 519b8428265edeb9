#include "huffman/symbol_counts.h"

#include "platform/fatal.h"

CodeTable codeTable = {};
CodeEntry currentCode = {0, 0};

void CountBlockPlain(PackMethod model, const uint8_t* bytes, size_t n, CountTable& counts,
                     uint8_t& previousByte)
{
    for (size_t i = 0; i < n; ++i) {
        uint8_t symbol = bytes[i];
        if (model != Normal) {
            symbol = static_cast<uint8_t>(previousByte - bytes[i]);
            previousByte = bytes[i];
        }
        // Signed 32-bit additions that wrap, as the archive's counts do.
        counts[symbol] = static_cast<int32_t>(static_cast<uint32_t>(counts[symbol]) + 1);
    }
}

void CountBlock(PackMethod model, const uint8_t* bytes, size_t n, CountTable& counts,
                uint8_t& previousByte)
{
    // Four interleaved tables keep consecutive equal symbols from waiting on
    // one another's increment; they are merged at the end of the block.
    uint32_t lanes[4][256] = {};
    size_t i = 0;
    if (model == Normal) {
        for (; i + 4 <= n; i += 4) {
            ++lanes[0][bytes[i]];
            ++lanes[1][bytes[i + 1]];
            ++lanes[2][bytes[i + 2]];
            ++lanes[3][bytes[i + 3]];
        }
        for (; i < n; ++i) ++lanes[0][bytes[i]];
    } else if (n > 0) {
        // The symbol of byte i needs only bytes i - 1 and i, so the block's
        // differences are independent of one another.
        ++lanes[0][static_cast<uint8_t>(previousByte - bytes[0])];
        i = 1;
        for (; i + 4 <= n; i += 4) {
            ++lanes[0][static_cast<uint8_t>(bytes[i - 1] - bytes[i])];
            ++lanes[1][static_cast<uint8_t>(bytes[i] - bytes[i + 1])];
            ++lanes[2][static_cast<uint8_t>(bytes[i + 1] - bytes[i + 2])];
            ++lanes[3][static_cast<uint8_t>(bytes[i + 2] - bytes[i + 3])];
        }
        for (; i < n; ++i) ++lanes[0][static_cast<uint8_t>(bytes[i - 1] - bytes[i])];
        previousByte = bytes[n - 1];
    }
    for (int s = 0; s < 256; ++s) {
        // Counts are signed 32-bit and wrap like the running additions would.
        uint32_t sum = lanes[0][s] + lanes[1][s] + lanes[2][s] + lanes[3][s];
        counts[s] = static_cast<int32_t>(static_cast<uint32_t>(counts[s]) + sum);
    }
}

void CountSymbols(PackMethod model, FileHandle source, CountTable& counts, uint8_t* buffer,
                  size_t bufferSize)
{
    // The packer keeps the source open through all three passes; rewinding
    // the same handle means the counts and the coded stream come from one file.
    NoteError(SetPosition(source, 0));
    counts.fill(0);
    uint8_t previousByte = 0;
    size_t bytesRead;
    do {
        int code = ReadBlock(source, buffer, bufferSize, &bytesRead);
        if (code != 0) {
            NoteError(code);
            bytesRead = 0;
        }
        CountBlock(model, buffer, bytesRead, counts, previousByte);
    } while (bytesRead == bufferSize);
    BuildTree(counts);
    currentCode.length = 0;
    if (root != nullptr) AssignCodes(root);
}

void AssignCodes(const CodeNode* node)
{
    if (node->zeroChild == nullptr && node->oneChild == nullptr) {
        codeTable[node->symbol] = currentCode;
    }
    // The path comes back from this copy, not from a shift to the right: a
    // leaf at depth 64 shifts its top bit out of the register, and shifting
    // back would give every later code a wrong first bit.
    const uint64_t path = currentCode.code;
    ++currentCode.length;
    currentCode.code = path << 1;
    if (node->zeroChild != nullptr) AssignCodes(node->zeroChild);
    currentCode.code = path << 1 | 1;
    if (node->oneChild != nullptr) AssignCodes(node->oneChild);
    currentCode.code = path;
    --currentCode.length;
}
