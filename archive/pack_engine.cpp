// The engine's packing side: the counting pass for both models and the
// coding pass, each over large blocks split into chunks that the worker
// threads count and code; the main thread reads, stitches and writes while
// the workers handle the next block.
#include <cstring>

#include "archive/chunk_coder.h"
#include "archive/engine.h"
#include "archive/engine_blocks.h"
#include "archive/sites.h"
#include "archive/workers.h"
#include "huffman/code_tree.h"

namespace {

constexpr int maxChunks = 256;
// A chunk smaller than this is not worth a task of its own.
constexpr size_t minChunkBytes = 64 * 1024;

// One large block and what the workers made of it.
struct Chunk {
    const uint8_t* bytes;
    size_t n;
    uint8_t previous; // Variation: the source byte before the chunk
    CountTable counts;
    CountTable extraCounts; // the counting pass: the Variation counts
    uint64_t bits;
    ByteBuffer coded;
    bool failed; // no memory for its coded piece
};

struct Block {
    ByteBuffer input;
    size_t got = 0;
    bool atEnd = false;
    int chunks = 0;
    Chunk chunk[maxChunks];
};

// Two blocks: the workers handle one while the main thread reads the next
// and writes the last.
Block blocks[2];
ByteBuffer stream; // the stitched coded bytes of one block

// What a job works on.
struct PassJob {
    Block* block;
    PackMethod model;
    const CodeTable* codes;
    unsigned longest;
};

// Splits a block into chunks for threads threads.
void SplitBlock(Block* block, int threads, uint8_t previous)
{
    size_t n = block->got;
    int chunks = threads;
    if (chunks > maxChunks) chunks = maxChunks;
    while (chunks > 1 && n / static_cast<size_t>(chunks) < minChunkBytes) --chunks;
    if (n == 0) chunks = 0;
    block->chunks = chunks;
    size_t at = 0;
    for (int c = 0; c < chunks; ++c) {
        const size_t length = n / static_cast<size_t>(chunks) + (static_cast<size_t>(c) < n % chunks ? 1 : 0);
        Chunk& chunk = block->chunk[c];
        chunk.bytes = block->input.data + at;
        chunk.n = length;
        chunk.previous = at == 0 ? previous : block->input.data[at - 1];
        at += length;
    }
}

void CountTask(void* context, int task)
{
    const PassJob& job = *static_cast<PassJob*>(context);
    Chunk& chunk = job.block->chunk[task];
    chunk.counts.fill(0);
    chunk.extraCounts.fill(0);
    uint8_t previous = chunk.previous;
    CountBlock(Normal, chunk.bytes, chunk.n, chunk.counts, previous);
    previous = chunk.previous;
    CountBlock(Variation, chunk.bytes, chunk.n, chunk.extraCounts, previous);
}

// Counts the chunk again (what is coded must be what was measured), then
// codes it into its own piece; its length in bits is exact from its counts.
void CodeTask(void* context, int task)
{
    const PassJob& job = *static_cast<PassJob*>(context);
    Chunk& chunk = job.block->chunk[task];
    chunk.counts.fill(0);
    uint8_t previous = chunk.previous;
    CountBlock(job.model, chunk.bytes, chunk.n, chunk.counts, previous);
    uint64_t bits = 0;
    for (int s = 0; s < 256; ++s) bits += uint64_t{(*job.codes)[s].length} * static_cast<uint32_t>(chunk.counts[s]);
    chunk.failed = !Reserve(&chunk.coded, EncodeRoom(bits));
    if (chunk.failed) return;
    chunk.bits = EncodeChunk(*job.codes, job.longest, job.model, chunk.previous, chunk.bytes, chunk.n,
                             chunk.coded.data);
}

// The last source byte of a block, the Variation model's carry into the next.
uint8_t LastByte(const Block& block, uint8_t previous)
{
    return block.got == 0 ? previous : block.input.data[block.got - 1];
}

void AddCounts(CountTable& into, const CountTable& from)
{
    for (int s = 0; s < 256; ++s) {
        into[s] = static_cast<int32_t>(static_cast<uint32_t>(into[s]) + static_cast<uint32_t>(from[s]));
    }
}

} // namespace

void MeasureSource(FileHandle source, SourceMeasure* measure)
{
    measure->counted = 0;
    measure->normalCounts.fill(0);
    measure->variationCounts.fill(0);
    NoteError(SetPosition(source, 0));
    int64_t size = 0;
    NoteError(FileSize(source, &size));
    const int threads = ThreadsFor(size);
    const size_t blockBytes = Tuning().packBlockBytes * static_cast<size_t>(threads);
    for (Block& block : blocks) {
        if (!Reserve(&block.input, blockBytes)) {
            NoteError(ErrorNodeAllocation);
            return;
        }
    }
    PassJob jobs[2];
    uint8_t previous = 0;
    int current = 0;
    bool reading = true;
    bool running = false;
    // Reads the next block while the workers count the one before.
    while (reading || running) {
        Block& next = blocks[current];
        if (reading) {
            int code = ReadBlock(source, next.input.data, blockBytes, &next.got);
            if (code != 0) {
                NoteError(code);
                next.got = 0;
            }
            reading = next.got == blockBytes;
        } else {
            next.got = 0;
        }
        if (running) {
            WaitJob();
            Block& done = blocks[1 - current];
            for (int c = 0; c < done.chunks; ++c) {
                AddCounts(measure->normalCounts, done.chunk[c].counts);
                AddCounts(measure->variationCounts, done.chunk[c].extraCounts);
            }
            running = false;
        }
        if (next.got > 0) {
            SplitBlock(&next, threads, previous);
            previous = LastByte(next, previous);
            measure->counted += static_cast<int64_t>(next.got);
            jobs[current] = PassJob{&next, Normal, nullptr, 0};
            StartJob(CountTask, &jobs[current], next.chunks);
            running = true;
            current = 1 - current;
        }
    }
}

int64_t CodesFor(const CountTable& counts, CodeTable* codes)
{
    BuildTree(counts);
    codeTable.fill(CodeEntry{0, 0});
    currentCode = CodeEntry{0, 0};
    if (root != nullptr) AssignCodes(root);
    *codes = codeTable;
    int64_t bits = 0;
    for (int s = 0; s < 256; ++s) {
        if (counts[s] > 0) bits += int64_t{codes->at(s).length} * counts[s];
    }
    return bits;
}

Outcome WriteArchiveHead(FileHandle output, const ArchiveHeader& header)
{
    uint8_t head[headSize];
    EncodeHead(header, head);
    if (Outcome o = Check(WriteBytes(output, head, headSize), sitePackHead); o.code != 0) return o;
    if (header.method == NonCompression) return Success;
    uint8_t countsAndSize[countsAndSizeSize];
    EncodeCountsAndSize(header, countsAndSize);
    return Check(WriteBytes(output, countsAndSize, countsAndSizeSize), sitePackCountsAndSize);
}

namespace {

Outcome StoreSource(FileHandle source, FileHandle output, ProgressCursor* cursor)
{
    Block& block = blocks[0];
    const size_t blockBytes = Tuning().packBlockBytes;
    if (!Reserve(&block.input, blockBytes)) return Outcome{ErrorNodeAllocation, sitePackReadBlock};
    bool atEnd = false;
    while (!atEnd) {
        Outcome o = ReadLarge(source, block.input.data, blockBytes, &block.got, &atEnd, cursor, sitePackReadBlock);
        if (o.code == 0) o = Check(WriteBytes(output, block.input.data, block.got), sitePackStoreBlock);
        if (o.code == 0) o = Advance(cursor, static_cast<int64_t>(block.got), atEnd);
        if (o.code != 0) return o;
    }
    return Success;
}

// The coding pass's state between blocks.
struct CodingPass {
    FileHandle output;
    const ArchiveHeader* header;
    CountTable coded;  // counts of what has been coded
    int64_t codedBytes;
    unsigned pending;  // bits in stream.data[0] not yet written
    bool changed;      // what was coded differs from what was measured
    int64_t written;   // stream bytes written
    // Writes from here on hold the stream's last, partial 10000-byte block,
    // and report the location of the reference's final write.
    int64_t finalFrom;
};

// Checks a block's counts against the head, stitches its chunks behind the
// pending bits and writes every complete byte; the last block also writes
// the final byte.
Outcome FinishBlock(CodingPass* pass, Block& block, ProgressCursor* cursor)
{
    uint64_t bits = pass->pending;
    for (int c = 0; c < block.chunks; ++c) {
        const Chunk& chunk = block.chunk[c];
        if (chunk.failed) return Outcome{ErrorNodeAllocation, sitePackFullBlock};
        AddCounts(pass->coded, chunk.counts);
        bits += chunk.bits;
    }
    pass->codedBytes += static_cast<int64_t>(block.got);
    // More than was measured shows at once; less only at the end.
    if (pass->codedBytes > pass->header->sourceSize) pass->changed = true;
    for (int s = 0; s < 256; ++s) {
        if (static_cast<uint32_t>(pass->coded[s]) > static_cast<uint32_t>(pass->header->counts[s])) {
            pass->changed = true;
        }
    }
    if (block.atEnd && (pass->codedBytes != pass->header->sourceSize || pass->coded != pass->header->counts)) {
        pass->changed = true;
    }
    if (pass->changed) return Success;

    const uint8_t held = stream.data[0];
    if (!Reserve(&stream, static_cast<size_t>(bits / 8) + 16)) return Outcome{ErrorNodeAllocation, sitePackFullBlock};
    stream.data[0] = held;
    uint8_t* at = stream.data;
    unsigned pending = pass->pending;
    for (int c = 0; c < block.chunks; ++c) {
        const Chunk& chunk = block.chunk[c];
        const uint64_t total = pending + chunk.bits;
        pending = AppendBits(at, pending, chunk.coded.data, chunk.bits);
        at += total / 8;
    }
    size_t complete = static_cast<size_t>(at - stream.data);
    if (block.atEnd) {
        // The final byte: the pending bits with zero low bits, or 0x00.
        if (pending == 0) *at = 0;
        ++complete;
    }
    const Site site = pass->written >= pass->finalFrom ? sitePackFinalPart : sitePackFullBlock;
    if (Outcome o = Check(WriteBytes(pass->output, stream.data, complete), site); o.code != 0) return o;
    pass->written += static_cast<int64_t>(complete);
    if (!block.atEnd) stream.data[0] = *at;
    pass->pending = pending;
    return Advance(cursor, static_cast<int64_t>(block.got), block.atEnd);
}

Outcome CodeSource(FileHandle source, FileHandle output, const ArchiveHeader& header, const CodeTable& codes,
                   ProgressCursor* cursor)
{
    const auto model = static_cast<PackMethod>(header.method);
    const int threads = ThreadsFor(header.sourceSize);
    const size_t blockBytes = Tuning().packBlockBytes * static_cast<size_t>(threads);
    for (Block& block : blocks) {
        if (!Reserve(&block.input, blockBytes)) return Outcome{ErrorNodeAllocation, sitePackReadBlock};
    }
    if (!Reserve(&stream, 16)) return Outcome{ErrorNodeAllocation, sitePackFullBlock};
    stream.data[0] = 0;
    int64_t streamBits = 0;
    for (int s = 0; s < 256; ++s) {
        if (header.counts[s] > 0) streamBits += int64_t{codes[s].length} * header.counts[s];
    }
    const int64_t streamBytes = streamBits / 8 + 1;
    CodingPass pass{output, &header, {}, 0, 0, false, 0, (streamBytes - 1) / 10000 * 10000};
    PassJob jobs[2];
    for (PassJob& job : jobs) job = PassJob{nullptr, model, &codes, LongestCode(codes, header.counts)};

    uint8_t previous = 0;
    int current = 0;
    Outcome failure = Success;
    // Block `current` is read and handed to the workers; meanwhile the block
    // before it is stitched and written.
    bool reading = true;
    bool running = false;
    while (reading || running) {
        Block& next = blocks[current];
        Block& last = blocks[1 - current];
        bool started = false;
        if (reading && failure.code == 0) {
            failure = ReadLarge(source, next.input.data, blockBytes, &next.got, &next.atEnd, cursor, sitePackReadBlock);
            if (failure.code == 0) {
                SplitBlock(&next, threads, previous);
                previous = LastByte(next, previous);
            }
        }
        if (running) WaitJob();
        if (reading && failure.code == 0) {
            jobs[current].block = &next;
            StartJob(CodeTask, &jobs[current], next.chunks);
            started = true;
            reading = !next.atEnd;
        } else {
            reading = false;
        }
        if (running && failure.code == 0 && !pass.changed) failure = FinishBlock(&pass, last, cursor);
        running = started;
        current = 1 - current;
        if (failure.code != 0 || pass.changed) reading = false;
    }
    if (failure.code != 0) return failure;
    if (pass.changed) {
        // Nothing that passes for an archive may stay behind.
        if (Outcome o = Check(SetPosition(output, 0), sitePackCutChanged); o.code != 0) return o;
        if (Outcome o = Check(FixLength(output), sitePackCutChanged); o.code != 0) return o;
        return Outcome{ErrorSourceChanged, sitePackSourceChanged};
    }
    return Success;
}

} // namespace

Outcome WriteArchiveData(FileHandle source, FileHandle output, const ArchiveHeader& header,
                         const CodeTable& codes, Progress progress)
{
    ProgressCursor cursor{progress, 0, 0, 0};
    if (header.method == NonCompression) return StoreSource(source, output, &cursor);
    return CodeSource(source, output, header, codes, &cursor);
}
