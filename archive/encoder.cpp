#include "archive/encoder.h"

#include "archive/buffers.h"
#include "platform/fatal.h"

uint8_t bitCount = 0;

namespace {
constexpr Site siteFullBlock = MakeSite(0x0002, 0x0020);
constexpr Site siteFinalPart = MakeSite(0x0002, 0x0021);

void WriteFullBuffer(FileHandle destination)
{
    Must(WriteBytes(destination, OutBuffer, BufferSize), siteFullBlock);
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
            symbol = static_cast<uint8_t>(previousByte - bytes[i]);
            previousByte = bytes[i];
        }
        const CodeEntry entry = codeTable[symbol];
        uint64_t mask = entry.length == 0 ? 0 : uint64_t{1} << (entry.length - 1);
        for (int bit = 0; bit < entry.length; ++bit) {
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

namespace {

// The coder's registers while a block is coded: up to 63 pending bits in the
// low end of an accumulator, and the next OutBuffer position to fill.
struct BitSink {
    uint64_t bits;
    unsigned count;
    size_t pos;
};

inline void PutByte(BitSink& sink, uint8_t byte, FileHandle destination)
{
    OutBuffer[sink.pos] = byte;
    if (sink.pos == BufferSize - 1) {
        WriteFullBuffer(destination);
        sink.pos = 0;
    } else {
        ++sink.pos;
    }
}

// Moves 32 complete bits to OutBuffer; needs count >= 32.
inline void Put32(BitSink& sink, FileHandle destination)
{
    sink.count -= 32;
    const auto word = static_cast<uint32_t>(sink.bits >> sink.count);
    if (sink.pos + 4 < BufferSize) {
        OutBuffer[sink.pos] = static_cast<uint8_t>(word >> 24);
        OutBuffer[sink.pos + 1] = static_cast<uint8_t>(word >> 16);
        OutBuffer[sink.pos + 2] = static_cast<uint8_t>(word >> 8);
        OutBuffer[sink.pos + 3] = static_cast<uint8_t>(word);
        sink.pos += 4;
    } else {
        // The buffer fills within these four bytes: write it at the very byte.
        for (int shift = 24; shift >= 0; shift -= 8) PutByte(sink, static_cast<uint8_t>(word >> shift), destination);
    }
}

// Appends a code of at most 32 bits; leaves fewer than 32 bits pending.
inline void PutCode(BitSink& sink, uint64_t code, unsigned length, FileHandle destination)
{
    sink.bits = sink.bits << length | code;
    sink.count += length;
    if (sink.count >= 32) Put32(sink, destination);
}

} // namespace

void EncodeBlock(PackMethod model, const uint8_t* bytes, size_t n, FileHandle destination)
{
    // Between blocks the pending bits live in the low bitCount bits of
    // OutBuffer[outPos], as the plain coder leaves them.
    BitSink sink{static_cast<uint64_t>(OutBuffer[outPos] & ((1u << bitCount) - 1)), bitCount, outPos};
    uint8_t previous = previousByte;
    for (size_t i = 0; i < n; ++i) {
        uint8_t symbol = bytes[i];
        if (model != Normal) {
            symbol = static_cast<uint8_t>(previous - bytes[i]);
            previous = bytes[i];
        }
        const CodeEntry entry = codeTable[symbol];
        if (entry.length <= 32) {
            PutCode(sink, entry.code, entry.length, destination);
        } else {
            // Codes of 33 to 64 bits, only from the deepest trees: in two parts.
            PutCode(sink, entry.code >> 32, entry.length - 32u, destination);
            PutCode(sink, entry.code & 0xFFFFFFFFu, 32, destination);
        }
    }
    while (sink.count >= 8) {
        sink.count -= 8;
        PutByte(sink, static_cast<uint8_t>(sink.bits >> sink.count), destination);
    }
    OutBuffer[sink.pos] = static_cast<uint8_t>(sink.bits & ((1u << sink.count) - 1));
    outPos = sink.pos;
    bitCount = static_cast<uint8_t>(sink.count);
    previousByte = previous;
}

void FinishEncoding(FileHandle destination)
{
    // The pending bits move to the top; with none pending the byte becomes 0.
    OutBuffer[outPos] = static_cast<uint8_t>(OutBuffer[outPos] << (8 - bitCount));
    Must(WriteBytes(destination, OutBuffer, outPos + 1), siteFinalPart);
}
