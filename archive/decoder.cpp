#include "archive/decoder.h"

#include <cstring>

#include "archive/buffers.h"
#include "platform/fatal.h"

uint64_t restoredCount = 0;

namespace {
constexpr Site siteFullBlock = MakeSite(0x0003, 0x0020);
constexpr Site siteFinalPart = MakeSite(0x0003, 0x0021);
constexpr Site siteZeroFill = MakeSite(0x0003, 0x0022);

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

// The decoding table: for every value of the next tableBits bits, the
// symbols (up to three) that a walk from the root completes within them and
// the bits those take. Built from the tree at the start of every walk.
// Layout of an entry: bits used in bits 0-5, the symbol count in bits 6-7
// (0: the first code is longer than the table), the symbols in bytes 1 to 3.
// The bits used stand lowest so that the shift that consumes them needs no
// masking: the critical path of the loop is lookup, shift, lookup.
constexpr unsigned tableBits = 12;
uint32_t decodeTable[1u << tableBits];

void BuildDecodeTable()
{
    for (uint32_t pattern = 0; pattern < (1u << tableBits); ++pattern) {
        const CodeNode* node = root;
        uint32_t symbols = 0;
        uint32_t count = 0;
        uint32_t used = 0;
        for (unsigned b = 0; b < tableBits && count < 3; ++b) {
            node = ((pattern >> (tableBits - 1 - b)) & 1) ? node->oneChild : node->zeroChild;
            if (node->zeroChild == nullptr) {
                symbols |= static_cast<uint32_t>(node->symbol) << (8 * count);
                ++count;
                used = b + 1;
                node = root;
            }
        }
        decodeTable[pattern] = symbols << 8 | count << 6 | used;
    }
}

// Stores one restored byte at pos and returns the next position, writing the
// buffer when this byte filled it.
inline size_t PutRestored(size_t pos, uint8_t byte, FileHandle destination)
{
    OutBuffer[pos] = byte;
    if (pos == BufferSize - 1) {
        WriteRestored(destination, BufferSize, siteFullBlock);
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
    if (root != nullptr && root->zeroChild != nullptr) BuildDecodeTable();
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

namespace {

template <bool variation>
void DecodeRun(const uint8_t* bytes, size_t n, FileHandle destination)
{
    const CodeNode* const top = root;
    const uint32_t* const table = decodeTable;
    uint8_t* const out = OutBuffer;
    // Bits not yet decoded, the next one at the top of the register; bits
    // below the count are either zero or the stream's own next bits.
    uint64_t bits = 0;
    unsigned count = 0;
    size_t next = 0;
    const CodeNode* node = walkNode;
    uint8_t previous = previousByte;
    size_t pos = outPos;
    uint64_t restored = restoredCount;

    // Restores a table entry's symbols with one 4-byte store (room needed).
    // Unused symbol slots hold 0, so under Variation the third byte is
    // always the last restored one.
    auto putEntry = [](uint8_t* at, uint32_t entry, uint8_t& last) {
        uint32_t symbols = entry >> 8;
        if (variation) {
            const auto b0 = static_cast<uint8_t>(last - static_cast<uint8_t>(symbols));
            const auto b1 = static_cast<uint8_t>(b0 - static_cast<uint8_t>(symbols >> 8));
            const auto b2 = static_cast<uint8_t>(b1 - static_cast<uint8_t>(symbols >> 16));
            last = b2;
            symbols =
                static_cast<uint32_t>(b0) | static_cast<uint32_t>(b1) << 8 | static_cast<uint32_t>(b2) << 16;
        }
        std::memcpy(at, &symbols, 4);
    };

    for (;;) {
        if (count <= 56) {
            if (next + 8 <= n) {
                uint64_t word;
                std::memcpy(&word, bytes + next, 8);
                bits |= __builtin_bswap64(word) >> count;
                const unsigned take = (63 - count) >> 3;
                next += take;
                count += 8 * take;
            } else {
                while (count <= 56 && next < n) {
                    bits |= static_cast<uint64_t>(bytes[next++]) << (56 - count);
                    count += 8;
                }
            }
        }
        if (count == 0) break;
        if (node == top) {
            // Four lookups take at most 48 of the at least 57 bits a refill
            // leaves, and at most 12 bytes of room: none of them needs a test
            // but for a code longer than the table.
            if (count >= 4 * tableBits && pos + 4 * 3 + 1 < BufferSize) {
                int k = 0;
                for (; k < 4; ++k) {
                    const uint32_t entry = table[bits >> (64 - tableBits)];
                    if ((entry & 0xC0) == 0) break;
                    bits <<= entry & 63;
                    count -= entry & 63;
                    putEntry(out + pos, entry, previous);
                    const uint32_t symbols = (entry >> 6) & 3;
                    pos += symbols;
                    restored += symbols;
                }
                if (k == 4) continue;
            } else {
                const uint32_t entry = table[bits >> (64 - tableBits)];
                const uint32_t symbols = (entry >> 6) & 3;
                const unsigned used = entry & 63;
                // Usable when its symbols lie within the bits really there.
                if (symbols != 0 && used <= count) {
                    bits <<= used;
                    count -= used;
                    restored += symbols;
                    if (pos + 4 < BufferSize) {
                        putEntry(out + pos, entry, previous);
                        pos += symbols;
                    } else {
                        for (uint32_t k = 1; k <= symbols; ++k) {
                            auto byte = static_cast<uint8_t>(entry >> (8 * k));
                            if (variation) byte = previous = static_cast<uint8_t>(previous - byte);
                            pos = PutRestored(pos, byte, destination);
                        }
                    }
                    continue;
                }
            }
        }
        // One step of the walk: codes longer than the table, a walk carried
        // in from the last block, and the last bits of this one.
        node = (bits >> 63) ? node->oneChild : node->zeroChild;
        bits <<= 1;
        --count;
        if (node->zeroChild == nullptr) {
            uint8_t byte = node->symbol;
            if (variation) byte = previous = static_cast<uint8_t>(previous - byte);
            pos = PutRestored(pos, byte, destination);
            ++restored;
            node = top;
        }
    }
    walkNode = node;
    previousByte = previous;
    outPos = pos;
    restoredCount = restored;
}

} // namespace

void DecodeBlock(PackMethod model, const uint8_t* bytes, size_t n, FileHandle destination)
{
    if (root == nullptr || root->zeroChild == nullptr) return;
    if (model == Normal) {
        DecodeRun<false>(bytes, n, destination);
    } else {
        DecodeRun<true>(bytes, n, destination);
    }
}

void RestoreLoneSymbol(PackMethod model, int64_t count, FileHandle destination)
{
    for (int64_t i = 0; i < count; ++i) Restore(model, root->symbol, destination);
}

void FinishDecoding(FileHandle destination)
{
    WriteRestored(destination, outPos, siteFinalPart);
    if (restoreLimit < 0) return;
    // What a length fix would add: zero bytes up to the limit.
    std::memset(OutBuffer, 0, BufferSize);
    while (restoreWritten < restoreLimit) {
        const int64_t left = restoreLimit - restoreWritten;
        WriteRestored(destination,
                      left < static_cast<int64_t>(BufferSize) ? static_cast<size_t>(left) : BufferSize,
                      siteZeroFill);
    }
}
