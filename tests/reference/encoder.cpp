/*
 * Packs code bits, highest first, into OutBuffer; bitCount, outPos and previousByte carry over
 * between blocks, so StartEncoding must come before the first block and FinishEncoding after the
 * last.
 */
#include "tests/reference/encoder.h"

#include "archive/sites.h"
#include "platform/fatal.h"
#include "tests/reference/buffers.h"

uint8_t bitCount = 0;

namespace {

void WriteFullBuffer(FileHandle destination)
{
    Must(WriteBytes(destination, OutBuffer, BufferSize), sitePackFullBlock);
}
} // namespace

void StartEncoding()
{
    bitCount = 0;
    outPos = 0;
    previousByte = 0;
}

void EncodeBlockPlain(PackMethod model, const uint8_t* bytes, size_t n, FileHandle destination)
{
    for (size_t i = 0; i < n; ++i) {
        uint8_t symbol = bytes[i];
        if (model != Normal) {
            // The difference wraps modulo 256: after 5, byte 6 gives 0xFF.
            symbol = static_cast<uint8_t>(previousByte - bytes[i]);
            previousByte = bytes[i];
        }
        const CodeEntry entry = codeTable[symbol];
        // A 3-bit code starts at mask 4; length 0 is singled out because a shift by -1 is
        // undefined.
        uint64_t mask = entry.length == 0 ? 0 : uint64_t{1} << (entry.length - 1);
        for (int bit = 0; bit < entry.length; ++bit) {
            // Eight shifts push every old bit out of the byte, so a reused buffer needs no
            // clearing.
            OutBuffer[outPos] = static_cast<uint8_t>(OutBuffer[outPos] << 1 | ((entry.code & mask) != 0));
            mask >>= 1;
            if (++bitCount == 8) {
                bitCount = 0;
                if (outPos == BufferSize - 1) {
                    WriteFullBuffer(destination);
                    outPos = 0;
                } else {
                    ++outPos;
                }
            }
        }
    }
}

void FinishEncoding(FileHandle destination)
{
    // The pending bits move to the top; with none pending the byte becomes 0.
    OutBuffer[outPos] = static_cast<uint8_t>(OutBuffer[outPos] << (8 - bitCount));
    Must(WriteBytes(destination, OutBuffer, outPos + 1), sitePackFinalPart);
}
