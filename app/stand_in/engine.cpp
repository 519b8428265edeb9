// STAND-IN, deleted when the real engine reaches main: the agreed engine
// steps over the existing pieces, one block of 10000 bytes at a time, one
// thread, errors returned instead of ending the process.
#include "archive/engine.h"

#include <cstring>

#include "archive/pack.h"
#include "huffman/code_tree.h"

namespace {
constexpr uint16_t standInModule = 0x0006;
constexpr size_t blockSize = 10000;

// Both blocks are shared by the steps below, so only one step may run at a time. A step that
// gathers output keeps its own fill position in outBlock.
uint8_t inBlock[blockSize];
uint8_t outBlock[blockSize];

Outcome Failed(int code, uint16_t offset)
{
    return Outcome{code, MakeSite(standInModule, offset)};
}

Outcome Report(Progress progress, int64_t position, int64_t size)
{
    if (progress.hook == nullptr) return Success;
    return progress.hook(progress.context, position, size);
}

// The coded stream: codes from their top bit down, bytes filled from the top.
struct BitWriter {
    // Between calls, pos is the next free place in outBlock and bits, from 0 to 7, tells how many
    // low bits of byte are in use.
    FileHandle output;
    size_t pos;
    uint8_t byte;
    int bits;
};

// Shifts one bit in from the right: 1, 0, 1 leave byte at 5 and bits at 3. The eighth bit moves
// the byte to outBlock. A full block is written at once, so pos is below blockSize after each
// successful call and the final byte has room.
int PutBit(BitWriter& w, int bit)
{
    w.byte = static_cast<uint8_t>(w.byte << 1 | bit);
    if (++w.bits < 8) return 0;
    outBlock[w.pos++] = w.byte;
    w.byte = 0;
    w.bits = 0;
    if (w.pos < blockSize) return 0;
    w.pos = 0;
    return WriteBytes(w.output, outBlock, blockSize);
}
} // namespace

void SetEngineThreads(int)
{
}

void MeasureSource(FileHandle source, SourceMeasure* measure)
{
    measure->sourceSize = 0;
    measure->normalCounts.fill(0);
    measure->variationCounts.fill(0);
    NoteError(FileSize(source, &measure->sourceSize));
    NoteError(SetPosition(source, 0));
    uint8_t normalPrevious = 0;
    uint8_t variationPrevious = 0;
    size_t got = 0;
    do {
        int code = ReadBlock(source, inBlock, blockSize, &got);
        if (code != 0) {
            NoteError(code);
            // Drops what the failed read left and ends the loop, since 0 is not a full block.
            got = 0;
        }
        CountBlock(Normal, inBlock, got, measure->normalCounts, normalPrevious);
        CountBlock(Variation, inBlock, got, measure->variationCounts, variationPrevious);
    } while (got == blockSize);
}

int64_t CodesFor(const CountTable& counts, CodeTable* codes)
{
    // The tree stays in the shared root after this call. The code table and current code are
    // shared too, so whatever an earlier archive left there is cleared before codes are assigned.
    BuildTree(counts);
    codeTable.fill(CodeEntry{0, 0});
    currentCode = CodeEntry{0, 0};
    if (root != nullptr) AssignCodes(root);
    *codes = codeTable;
    return CodedBits(counts, *codes);
}

Outcome WriteArchiveHead(FileHandle output, const ArchiveHeader& header)
{
    uint8_t head[codedHeadSize];
    EncodeHead(header, head);
    size_t n = headSize;
    if (header.method != NonCompression) {
        EncodeCountsAndSize(header, head + headSize);
        n = codedHeadSize;
    }
    // Head, counts and size go out in one write; a stored archive gets just the first headSize
    // bytes.
    if (int code = WriteBytes(output, head, n); code != 0) return Failed(code, 0x0001);
    return Success;
}

Outcome WriteArchiveData(FileHandle source, FileHandle output, const ArchiveHeader& header,
                         const CodeTable& codes, Progress progress)
{
    int64_t size = 0;
    if (int code = FileSize(source, &size); code != 0) return Failed(code, 0x0002);
    // Measuring has left the source at its end, so coding must rewind it first.
    if (int code = SetPosition(source, 0); code != 0) return Failed(code, 0x0003);
    const auto method = static_cast<PackMethod>(header.method);
    BitWriter writer{output, 0, 0, 0};
    CountTable coded = {};
    uint8_t previous = 0;
    int64_t position = 0;
    size_t got = 0;
    do {
        if (int code = ReadBlock(source, inBlock, blockSize, &got); code != 0) return Failed(code, 0x0004);
        position += static_cast<int64_t>(got);
        if (method == NonCompression) {
            if (int code = WriteBytes(output, inBlock, got); code != 0) return Failed(code, 0x0005);
        } else {
            for (size_t i = 0; i < got; ++i) {
                uint8_t symbol = inBlock[i];
                if (method == Variation) {
                    // The symbol is the previous byte minus this one, modulo 256: bytes 10, 12, 7
                    // become 246, 254, 5. The previous byte carries over from block to block.
                    symbol = static_cast<uint8_t>(previous - inBlock[i]);
                    previous = inBlock[i];
                }
                ++coded[symbol];
                const CodeEntry entry = codes[symbol];
                // Sends the highest of the code's bits first, the order in which the restoring
                // walk goes down from the root. A symbol of length 0 adds no bits, but it has been
                // counted and so shows up in the comparison at the end.
                for (int b = entry.length - 1; b >= 0; --b) {
                    if (int code = PutBit(writer, static_cast<int>(entry.code >> b & 1)); code != 0) {
                        return Failed(code, 0x0006);
                    }
                }
            }
        }
        if (Outcome stop = Report(progress, position, size); stop.code != 0) return stop;
    } while (got == blockSize);
    // A stored archive carries no counts or size, so there is nothing to compare.
    if (method == NonCompression) return Success;
    // Moves the leftover bits to the top: 101 becomes 10100000. The byte is written even when no
    // bits are left over, as a zero, so an empty source still gets one data byte.
    outBlock[writer.pos++] = static_cast<uint8_t>(writer.byte << (8 - writer.bits));
    if (int code = WriteBytes(output, outBlock, writer.pos); code != 0) return Failed(code, 0x0007);
    // The codes were built from header.counts, so other counts or another length mean that the
    // head no longer describes the data. This can be known only after the whole source has been
    // coded.
    if (coded != header.counts || position != header.sourceSize) {
        if (SetPosition(output, 0) == 0) FixLength(output);
        return Failed(ErrorSourceChanged, 0x0008);
    }
    return Success;
}

Outcome ReadArchiveHead(FileHandle archive, ArchiveHeader* header)
{
    uint8_t head[headSize];
    if (int code = ReadExact(archive, head, headSize); code != 0) return Failed(code, 0x0009);
    DecodeHead(head, *header);
    return Success;
}

Outcome ReadCountsAndSize(FileHandle archive, ArchiveHeader* header)
{
    uint8_t part[countsAndSizeSize];
    if (int code = ReadExact(archive, part, countsAndSizeSize); code != 0) return Failed(code, 0x000A);
    DecodeCountsAndSize(part, *header);
    return Success;
}

Outcome RestoreArchiveData(FileHandle archive, FileHandle output, const ArchiveHeader& header,
                           int64_t headBytes, Progress progress, RestoreResult* result, CountTable* recount)
{
    *result = RestoreResult{false, 0, 0};
    if (recount != nullptr) recount->fill(0);
    int64_t size = 0;
    if (int code = FileSize(archive, &size); code != 0) return Failed(code, 0x000B);
    const auto method = static_cast<PackMethod>(header.method);
    const bool coded = method != NonCompression;
    // A root without children means one distinct symbol. There is no path to walk, so the data
    // bits are not consulted.
    const bool lone = coded && root != nullptr && root->zeroChild == nullptr;
    // The number of bytes a coded archive may restore. A negative size or a missing tree makes it
    // 0.
    const int64_t limit = (!coded || header.sourceSize < 0 || root == nullptr) ? 0 : header.sourceSize;
    int64_t decoded = 0;
    size_t pos = 0;
    uint8_t previous = 0;
    const CodeNode* node = root;
    auto restore = [&](uint8_t symbol) -> int {
        uint8_t byte = symbol;
        // Undoes the subtraction made in packing: from previous 10, symbol 254 gives 12 modulo
        // 256.
        if (method == Variation) byte = previous = static_cast<uint8_t>(previous - symbol);
        ++decoded;
        // Padding in the final byte can decode to further symbols. They are counted in decoded but
        // not kept: with a size of 3 and 5 symbols decoded, 3 bytes are restored.
        if (decoded > limit) return 0;
        // Counts the symbol rather than the restored byte, because the archive's counts are of
        // symbols under its model.
        if (recount != nullptr) ++(*recount)[symbol];
        outBlock[pos++] = byte;
        if (pos < blockSize) return 0;
        pos = 0;
        result->restored += static_cast<int64_t>(blockSize);
        return output.fd < 0 ? 0 : WriteBytes(output, outBlock, blockSize);
    };
    size_t got = 0;
    bool first = true;
    do {
        if (int code = ReadBlock(archive, inBlock, blockSize, &got); code != 0) return Failed(code, 0x000C);
        result->dataBytes += static_cast<int64_t>(got);
        if (!coded) {
            if (output.fd >= 0) {
                if (int code = WriteBytes(output, inBlock, got); code != 0) return Failed(code, 0x000D);
            }
            result->restored += static_cast<int64_t>(got);
        } else if (lone) {
            // The whole run is produced on the first pass, even when no data follows the head.
            // Later passes only read on, to complete dataBytes.
            for (int64_t i = 0; first && i < limit; ++i) {
                if (int code = restore(root->symbol); code != 0) return Failed(code, 0x000E);
            }
        } else if (root != nullptr) {
            for (size_t i = 0; i < got; ++i) {
                for (uint8_t mask = 0x80; mask != 0; mask >>= 1) {
                    // The node outlives both loops because a code may straddle bytes and blocks.
                    // Only zeroChild is tested to find a leaf, so the walk relies on inner nodes
                    // having both children.
                    node = (inBlock[i] & mask) ? node->oneChild : node->zeroChild;
                    if (node->zeroChild != nullptr) continue;
                    if (int code = restore(node->symbol); code != 0) return Failed(code, 0x000E);
                    node = root;
                }
            }
        }
        first = false;
        if (Outcome stop = Report(progress, headBytes + result->dataBytes, size); stop.code != 0) return stop;
    } while (got == blockSize);
    if (!coded) return Success;
    // Damage is reported through the result while the step still returns Success, so the caller
    // must look at both.
    result->damaged = header.sourceSize < 0 || decoded < header.sourceSize;
    // The zeros continue behind the bytes still waiting in outBlock. With a size of 12000 and
    // 10500 bytes decoded, pos is 500; 1500 zeros bring it to 2000, and restored ends at 12000.
    // Zeros are not added to recount.
    const int64_t kept = decoded < limit ? decoded : limit;
    // Zeros after a damaged stream, up to the stored size.
    for (int64_t z = kept; z < limit; ++z) {
        outBlock[pos++] = 0;
        if (pos == blockSize) {
            pos = 0;
            result->restored += static_cast<int64_t>(blockSize);
            if (output.fd >= 0) {
                if (int code = WriteBytes(output, outBlock, blockSize); code != 0)
                    return Failed(code, 0x000F);
            }
        }
    }
    // Adds the last partial block, also when checking without an output, so restored is the same
    // either way.
    result->restored += static_cast<int64_t>(pos);
    if (output.fd >= 0) {
        if (int code = WriteBytes(output, outBlock, pos); code != 0) return Failed(code, 0x0010);
    }
    return Success;
}
