#include "tests/reference/decoder.h"

#include <cstring>

#include "archive/sites.h"
#include "platform/fatal.h"
#include "tests/reference/buffers.h"

uint64_t restoredCount = 0;

namespace {

const CodeNode* walkNode = nullptr;

// For a destination that cannot be cut or lengthened afterwards: how many
// restored bytes it may receive (-1: no limit), and how many it has had.
int64_t restoreLimit = -1;
int64_t restoreWritten = 0;

// Writes restored bytes, within the limit when there is one.
void WriteRestored(FileHandle destination, size_t n, Site site)
{
    size_t allowed = n;
    if (restoreLimit >= 0) {
        const int64_t room = restoreLimit - restoreWritten;
        if (room < static_cast<int64_t>(allowed)) allowed = room > 0 ? static_cast<size_t>(room) : 0;
    }
    Must(WriteBytes(destination, OutBuffer, allowed), site);
    restoreWritten += static_cast<int64_t>(allowed);
}

// Stores one restored byte at pos and returns the next position, writing the
// buffer when this byte filled it.
inline size_t PutRestored(size_t pos, uint8_t byte, FileHandle destination)
{
    OutBuffer[pos] = byte;
    if (pos == BufferSize - 1) {
        WriteRestored(destination, BufferSize, siteUnpackFullBlock);
        return 0;
    }
    return pos + 1;
}

// The plain walk's restore: one symbol back to a byte, through OutBuffer.
inline void Restore(PackMethod model, uint8_t symbol, FileHandle destination)
{
    uint8_t byte = symbol;
    if (model != Normal) {
        byte = static_cast<uint8_t>(previousByte - symbol);
        previousByte = byte;
    }
    outPos = PutRestored(outPos, byte, destination);
    ++restoredCount;
}
} // namespace

void StartDecoding()
{
    walkNode = root;
    outPos = 0;
    previousByte = 0;
    restoredCount = 0;
    restoreLimit = -1;
    restoreWritten = 0;
}

void LimitRestoredBytes(int64_t limit)
{
    restoreLimit = limit;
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

void RestoreLoneSymbol(PackMethod model, int64_t count, FileHandle destination)
{
    for (int64_t i = 0; i < count; ++i) Restore(model, root->symbol, destination);
}

void FinishDecoding(FileHandle destination)
{
    WriteRestored(destination, outPos, siteUnpackFinalPart);
    if (restoreLimit < 0) return;
    // What a length fix would add: zero bytes up to the limit.
    std::memset(OutBuffer, 0, BufferSize);
    while (restoreWritten < restoreLimit) {
        const int64_t left = restoreLimit - restoreWritten;
        WriteRestored(destination,
                      left < static_cast<int64_t>(BufferSize) ? static_cast<size_t>(left) : BufferSize,
                      siteUnpackZeroFill);
    }
}
