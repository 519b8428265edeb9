#include "archive/decoder.h"

#include "archive/buffers.h"
#include "platform/fatal.h"

uint64_t restoredCount = 0;

namespace {
constexpr Site siteFullBlock = MakeSite(0x0003, 0x0020);
constexpr Site siteFinalPart = MakeSite(0x0003, 0x0021);

const CodeNode* walkNode = nullptr;

// The decoding table: for every value of the next tableBits bits, the
// symbols (up to three) that a walk from the root completes within them and
// the bits those take. Built from the tree at the start of every walk.
// Layout of an entry: symbols in bits 0-7, 8-15, 16-23, bits used in 24-27,
// symbol count in 28-29; a count of 0 means the first code is longer.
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
        decodeTable[pattern] = symbols | used << 24 | count << 28;
    }
}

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
    if (root != nullptr && root->zeroChild != nullptr) BuildDecodeTable();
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
    if (root == nullptr || root->zeroChild == nullptr) return;
    // Bits not yet decoded, the next one at the top of the register; bits
    // below the count are either zero or the stream's own next bits.
    uint64_t bits = 0;
    unsigned count = 0;
    size_t next = 0;
    const CodeNode* node = walkNode;
    uint8_t previous = previousByte;
    size_t pos = outPos;
    uint64_t restored = restoredCount;
    auto restoreOne = [&](uint8_t symbol) {
        uint8_t byte = symbol;
        if (model != Normal) {
            byte = static_cast<uint8_t>(previous - symbol);
            previous = byte;
        }
        OutBuffer[pos] = byte;
        ++restored;
        if (pos == BufferSize - 1) {
            Must(WriteBytes(destination, OutBuffer, BufferSize), siteFullBlock);
            pos = 0;
        } else {
            ++pos;
        }
    };
    for (;;) {
        if (count <= 56) {
            if (next + 8 <= n) {
                uint64_t word = 0;
                for (int k = 0; k < 8; ++k) word = word << 8 | bytes[next + k];
                bits |= word >> count;
                unsigned take = (63 - count) >> 3;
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
        if (node == root) {
            const uint32_t entry = decodeTable[bits >> (64 - tableBits)];
            const uint32_t symbols = entry >> 28;
            const unsigned used = (entry >> 24) & 0xF;
            // Usable when its symbols lie within the bits that are really there.
            if (symbols != 0 && used <= count) {
                bits <<= used;
                count -= used;
                if (pos + 3 < BufferSize) {
                    // Room for three: store all, keep as many as decoded.
                    uint8_t b0 = static_cast<uint8_t>(entry);
                    uint8_t b1 = static_cast<uint8_t>(entry >> 8);
                    uint8_t b2 = static_cast<uint8_t>(entry >> 16);
                    if (model != Normal) {
                        b0 = static_cast<uint8_t>(previous - b0);
                        b1 = static_cast<uint8_t>(b0 - b1);
                        b2 = static_cast<uint8_t>(b1 - b2);
                        previous = symbols == 1 ? b0 : symbols == 2 ? b1 : b2;
                    }
                    OutBuffer[pos] = b0;
                    OutBuffer[pos + 1] = b1;
                    OutBuffer[pos + 2] = b2;
                    pos += symbols;
                    restored += symbols;
                } else {
                    for (uint32_t k = 0; k < symbols; ++k) restoreOne(static_cast<uint8_t>(entry >> (8 * k)));
                }
                continue;
            }
        }
        // One step of the walk: codes longer than the table, a walk carried
        // in from the last block, and the last bits of this one.
        node = (bits >> 63) ? node->oneChild : node->zeroChild;
        bits <<= 1;
        --count;
        if (node->zeroChild == nullptr) {
            restoreOne(node->symbol);
            node = root;
        }
    }
    walkNode = node;
    previousByte = previous;
    outPos = pos;
    restoredCount = restored;
}

void RestoreLoneSymbol(PackMethod model, int64_t count, FileHandle destination)
{
    for (int64_t i = 0; i < count; ++i) Restore(model, root->symbol, destination);
}

void FinishDecoding(FileHandle destination)
{
    Must(WriteBytes(destination, OutBuffer, outPos), siteFinalPart);
}
