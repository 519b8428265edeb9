#include "archive/encoder.h"

#include <cstring>

#include "archive/buffers.h"
#include "platform/fatal.h"

uint8_t bitCount = 0;

namespace {
// The longest code of codeTable, taken when a coding pass starts: the table
// does not change during a pass.
unsigned longestCode = 0;

constexpr Site siteFullBlock = MakeSite(0x0002, 0x0020);
constexpr Site siteFinalPart = MakeSite(0x0002, 0x0021);

void WriteFullBuffer(FileHandle destination)
{
    Must(WriteBytes(destination, OutBuffer, BufferSize), siteFullBlock);
}
} // namespace

void StartEncoding()
{
    longestCode = 0;
    for (const CodeEntry& entry : codeTable) {
        if (entry.length > longestCode) longestCode = entry.length;
    }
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

// Bits waiting to go out, right-aligned: the low `count` bits of `bits` are
// the stream's next bits, first bit highest; bits above them are stale.
// Appending a code then depends only on the code, not on the count, which
// keeps the loop's dependency chains short.
struct BitSink {
    uint64_t bits;
    unsigned count;
    size_t pos; // OutBuffer position of the first pending bit's byte
};

inline void PutByte(BitSink& sink, FileHandle destination)
{
    sink.count -= 8;
    OutBuffer[sink.pos] = static_cast<uint8_t>(sink.bits >> sink.count);
    if (sink.pos == BufferSize - 1) {
        WriteFullBuffer(destination);
        sink.pos = 0;
    } else {
        ++sink.pos;
    }
}

// Appends a code; count + length must stay within 63.
inline void Append(BitSink& sink, uint64_t code, unsigned length)
{
    sink.bits = sink.bits << length | code;
    sink.count += length;
}

// Moves the complete bytes out: one 8-byte store far from the buffer's end,
// byte by byte near it, so a full buffer is written at its very last byte.
inline void Drain(BitSink& sink, FileHandle destination)
{
    if (sink.pos + 8 <= BufferSize) {
        // Left-aligned in two shifts, so a count of 0 never shifts by 64.
        const uint64_t word = __builtin_bswap64((sink.bits << (63 - sink.count)) << 1);
        std::memcpy(OutBuffer + sink.pos, &word, 8);
        sink.pos += sink.count >> 3; // at most 7: never reaches the end here
        sink.count &= 7;
    } else {
        while (sink.count >= 8) PutByte(sink, destination);
    }
}

template <bool variation>
inline uint8_t SymbolOf(uint8_t byte, uint8_t& previous)
{
    if (!variation) return byte;
    const auto symbol = static_cast<uint8_t>(previous - byte);
    previous = byte;
    return symbol;
}

template <bool variation>
void EncodeRun(const uint8_t* bytes, size_t n, BitSink& sink, uint8_t& previous, FileHandle destination)
{
    size_t i = 0;
    // Two codes of at most 28 bits fit behind the at most 7 bits a drain
    // leaves. A drain moves at most 7 bytes, so the number of drains that
    // stay clear of the buffer's end is known in advance and the inner loop
    // tests nothing but its count.
    if (longestCode <= 28) {
        while (n - i >= 2) {
            if (sink.pos + 8 > BufferSize) {
                const CodeEntry a = codeTable[SymbolOf<variation>(bytes[i++], previous)];
                Append(sink, a.code, a.length);
                Drain(sink, destination);
                continue;
            }
            size_t pairs = (BufferSize - 8 - sink.pos) / 7 + 1;
            if (pairs > (n - i) / 2) pairs = (n - i) / 2;
            uint64_t bits = sink.bits;
            unsigned count = sink.count;
            size_t pos = sink.pos;
            for (size_t k = 0; k < pairs; ++k, i += 2) {
                const CodeEntry a = codeTable[SymbolOf<variation>(bytes[i], previous)];
                const CodeEntry b = codeTable[SymbolOf<variation>(bytes[i + 1], previous)];
                bits = (bits << a.length | a.code) << b.length | b.code;
                count += a.length + b.length;
                const uint64_t word = __builtin_bswap64((bits << (63 - count)) << 1);
                std::memcpy(OutBuffer + pos, &word, 8);
                pos += count >> 3;
                count &= 7;
            }
            sink = BitSink{bits, count, pos};
        }
    }
    for (; i < n; ++i) {
        const CodeEntry a = codeTable[SymbolOf<variation>(bytes[i], previous)];
        Append(sink, a.code, a.length);
        Drain(sink, destination);
    }
}

} // namespace

void EncodeBlock(PackMethod model, const uint8_t* bytes, size_t n, FileHandle destination)
{
    if (longestCode > 56) {
        // Codes this long only come from trees no source under 2 GiB makes.
        EncodeBlockPlain(model, bytes, n, destination);
        return;
    }
    // Between blocks the pending bits live in the low bitCount bits of
    // OutBuffer[outPos], as the plain coder leaves them.
    BitSink sink{static_cast<uint64_t>(OutBuffer[outPos] & ((1u << bitCount) - 1)), bitCount, outPos};
    uint8_t previous = previousByte;
    if (model == Normal) {
        EncodeRun<false>(bytes, n, sink, previous, destination);
    } else {
        EncodeRun<true>(bytes, n, sink, previous, destination);
    }
    while (sink.count >= 8) PutByte(sink, destination);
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
