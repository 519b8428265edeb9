#include "archive/decoder.h"

#include "archive/buffers.h"
#include "platform/fatal.h"

uint64_t restoredCount = 0;

namespace {
constexpr Site siteFullBlock = MakeSite(0x0003, 0x0020);
constexpr Site siteFinalPart = MakeSite(0x0003, 0x0021);

const CodeNode* walkNode = nullptr;

inline void Restore(PackMethod model, uint8_t symbol, FileHandle destination)
{
    uint8_t byte = symbol;
    if (model != Normal) {
        byte = static_cast<uint8_t>(previousByte - symbol);
        previousByte = byte;
    }
    OutBuffer[outPos] = byte;
    ++restoredCount;
    if (outPos == BufferSize - 1) {
        Must(WriteBytes(destination, OutBuffer, BufferSize), siteFullBlock);
        outPos = 0;
    } else {
        ++outPos;
    }
}
} // namespace

void StartDecoding()
{
    walkNode = root;
    outPos = 0;
    previousByte = 0;
    restoredCount = 0;
}

void DecodeBlockPlain(PackMethod model, const uint8_t* bytes, size_t n, FileHandle destination)
{
    // Without inner nodes there is nothing to walk.
    if (root == nullptr || root->zeroChild == nullptr) return;
    for (size_t i = 0; i < n; ++i) {
        for (uint8_t mask = 0x80; mask != 0; mask >>= 1) {
            walkNode = (bytes[i] & mask) ? walkNode->oneChild : walkNode->zeroChild;
            if (walkNode->zeroChild == nullptr) {
                Restore(model, walkNode->symbol, destination);
                walkNode = root;
            }
        }
    }
}

void DecodeBlock(PackMethod model, const uint8_t* bytes, size_t n, FileHandle destination)
{
    DecodeBlockPlain(model, bytes, n, destination);
}

void RestoreLoneSymbol(PackMethod model, int64_t count, FileHandle destination)
{
    for (int64_t i = 0; i < count; ++i) Restore(model, root->symbol, destination);
}

void FinishDecoding(FileHandle destination)
{
    Must(WriteBytes(destination, OutBuffer, outPos), siteFinalPart);
}
