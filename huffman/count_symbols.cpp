// The dialogue's statistics pass and code walk, over the module-level code
// table and walk register.
#include "huffman/symbol_counts.h"
#include "platform/fatal.h"

CodeTable codeTable = {};
CodeEntry currentCode = {0, 0};

void CountSymbols(ByteModel model, FileHandle source, CountTable& counts, uint8_t* buffer, size_t bufferSize)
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
