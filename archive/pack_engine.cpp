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
#include "platform/read_at.h"

namespace {

constexpr int maxChunks = 256;

// One chunk of a large block: the worker that handles it reads it itself,
// at its place in the file, with the byte before it for the Variation model.
struct Chunk {
    int64_t offset;   // where the chunk starts in the source
    size_t wanted;    // bytes asked for
    uint8_t* slot;    // the chunk's bytes
    size_t n;         // bytes that arrived
    uint8_t previous; // the Variation model's byte before the chunk
    int readCode;     // the read's result
    CountTable counts;
    CountTable extraCounts; // the counting pass: the Variation counts
    uint64_t bits;
    ByteBuffer coded;
    bool failed; // no memory for its coded piece
};

// Module storage, zero at start; without initialisers it stays untouched
// (no page faults) until a run uses it.
struct Block {
    ByteBuffer slots;
    int chunks;
    size_t got; // bytes of the block that arrived, up to the first short chunk
    bool atEnd;
    int readCode; // the first failed read, in file order
    Chunk chunk[maxChunks];
};

// Two blocks: the workers read and handle one while the main thread
// stitches and writes the other.
Block blocks[2];
ByteBuffer stream; // the stitched coded bytes of one block

struct PassJob {
    Block* block;
    FileHandle source;
    PackMethod model;
    const CodeTable* codes;
    unsigned longest;
};

// Lays out a block of threads chunks of chunkBytes each from offset on.
bool PlanBlock(Block* block, int threads, size_t chunkBytes, int64_t offset)
{
    if (!Reserve(&block->slots, static_cast<size_t>(threads) * chunkBytes)) return false;
    block->chunks = threads > maxChunks ? maxChunks : threads;
    for (int c = 0; c < block->chunks; ++c) {
        Chunk& chunk = block->chunk[c];
        chunk.offset = offset + static_cast<int64_t>(c) * static_cast<int64_t>(chunkBytes);
        chunk.wanted = chunkBytes;
        chunk.slot = block->slots.data + static_cast<size_t>(c) * chunkBytes;
    }
    return true;
}

// Reads a chunk and, apart, the byte before it: the chunk itself lands
// aligned, where the kernel copies it several times faster.
void ReadChunk(const PassJob& job, Chunk& chunk)
{
    chunk.n = 0;
    chunk.previous = 0;
    size_t got = 0;
    chunk.readCode = ReadAt(job.source, chunk.slot, chunk.wanted, chunk.offset, &chunk.n);
    if (chunk.readCode == 0 && chunk.offset > 0 && chunk.n > 0) {
        chunk.readCode = ReadAt(job.source, &chunk.previous, 1, chunk.offset - 1, &got);
    }
}

// What arrived of a block: its chunks up to the first short one or the
// first failed read. Returns false when a chunk after a short one still
// found bytes (the file grew meanwhile) or a chunk's byte before it is not
// what the chunk before it read, in this block or, for the first chunk, as
// the last byte of the block before (lastByte, -1 when there is none): the
// file changed meanwhile.
bool GatherBlock(Block* block, int lastByte)
{
    block->got = 0;
    block->atEnd = false;
    block->readCode = 0;
    bool consistent = true;
    int used = 0;
    for (int c = 0; c < block->chunks; ++c) {
        Chunk& chunk = block->chunk[c];
        if (block->atEnd) {
            if (chunk.n != 0) consistent = false;
            chunk.n = 0;
            continue;
        }
        if (chunk.readCode != 0) {
            block->readCode = chunk.readCode;
            block->atEnd = true;
            chunk.n = 0;
            continue;
        }
        const int before = c == 0 ? lastByte : block->chunk[c - 1].slot[block->chunk[c - 1].n - 1];
        if (chunk.n > 0 && before >= 0 && before != chunk.previous) consistent = false;
        block->got += chunk.n;
        used = c + 1;
        if (chunk.n < chunk.wanted) block->atEnd = true;
    }
    block->chunks = used;
    return consistent;
}

void CountTask(void* context, int task)
{
    const PassJob& job = *static_cast<PassJob*>(context);
    Chunk& chunk = job.block->chunk[task];
    ReadChunk(job, chunk);
    chunk.counts.fill(0);
    chunk.extraCounts.fill(0);
    uint8_t previous = chunk.previous;
    CountBlock(Normal, chunk.slot, chunk.n, chunk.counts, previous);
    previous = chunk.previous;
    CountBlock(Variation, chunk.slot, chunk.n, chunk.extraCounts, previous);
}

// Reads the chunk and codes it into its own piece, counting what it codes:
// what is coded must be what was measured.
void CodeTask(void* context, int task)
{
    const PassJob& job = *static_cast<PassJob*>(context);
    Chunk& chunk = job.block->chunk[task];
    ReadChunk(job, chunk);
    chunk.failed = false;
    chunk.bits = 0;
    if (job.model == NonCompression) return; // stored as read
    chunk.counts.fill(0);
    // Room for the longest codes; pages the coder does not reach cost nothing.
    chunk.failed = !Reserve(&chunk.coded, EncodeRoom(uint64_t{chunk.n} * job.longest));
    if (chunk.failed) return;
    chunk.bits = EncodeChunk(*job.codes, job.longest, job.model, chunk.previous, chunk.slot, chunk.n,
                             chunk.coded.data, chunk.counts);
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
    int64_t size = 0;
    NoteError(FileSize(source, &size));
    if (pendingError != 0) return;
    const int threads = ThreadsFor(size);
    const size_t chunkBytes = Tuning().packBlockBytes;
    // Nothing waits on the counts but the next block, so the blocks follow
    // one another, each a job of four chunks a thread: fewer waits for the
    // slowest worker.
    const int chunks = threads == 1 ? 1 : 4 * threads;
    Block& block = blocks[0];
    int64_t offset = 0;
    for (bool more = true; more;) {
        if (!PlanBlock(&block, chunks, chunkBytes, offset)) {
            NoteError(ErrorNodeAllocation);
            return;
        }
        offset += static_cast<int64_t>(chunkBytes) * block.chunks;
        PassJob job{&block, source, Normal, nullptr, 0};
        StartJob(CountTask, &job, block.chunks);
        WaitJob();
        GatherBlock(&block, -1);
        for (int c = 0; c < block.chunks; ++c) {
            AddCounts(measure->normalCounts, block.chunk[c].counts);
            AddCounts(measure->variationCounts, block.chunk[c].extraCounts);
        }
        measure->counted += static_cast<int64_t>(block.got);
        NoteError(block.readCode);
        more = !block.atEnd;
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
        if (counts[s] > 0) bits += int64_t{(*codes)[s].length} * counts[s];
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

// Writes n bytes that go to offset at of the output. The reference writes
// 10000-byte blocks and then the last, partial one from finalFrom on, each
// at a location of its own; so bytes before finalFrom are written (and fail)
// at blockSite, and the rest in a write of its own at finalSite.
Outcome WriteAtSites(FileHandle output, const uint8_t* bytes, size_t n, int64_t at, int64_t finalFrom,
                     Site blockSite, Site finalSite)
{
    size_t before = 0;
    if (at < finalFrom) {
        const int64_t room = finalFrom - at;
        before = room < static_cast<int64_t>(n) ? static_cast<size_t>(room) : n;
    }
    if (Outcome o = Check(WriteBytes(output, bytes, before), blockSite); o.code != 0) return o;
    return Check(WriteBytes(output, bytes + before, n - before), finalSite);
}

// The coding pass's state between blocks.
struct CodingPass {
    FileHandle output;
    const ArchiveHeader* header;
    CountTable coded; // counts of what has been coded
    int64_t codedBytes;
    unsigned pending; // bits in stream.data[0] not yet written
    bool changed;     // what was coded differs from what was measured
    int64_t written;  // stream bytes written
    // Writes from here on hold the stream's last, partial 10000-byte block,
    // and report the location of the reference's final write.
    int64_t finalFrom;
};

// Checks a block's counts against the head, stitches its chunks behind the
// pending bits and writes every complete byte; the last block also writes
// the final byte.
Outcome FinishBlock(CodingPass* pass, Block& block, ProgressCursor* cursor)
{
    if (pass->header->method == NonCompression) {
        for (int c = 0; c < block.chunks; ++c) {
            const Chunk& chunk = block.chunk[c];
            if (Outcome o = Check(WriteBytes(pass->output, chunk.slot, chunk.n), sitePackStoreBlock);
                o.code != 0) {
                return o;
            }
        }
        return Advance(cursor, static_cast<int64_t>(block.got), block.atEnd);
    }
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
    if (block.atEnd &&
        (pass->codedBytes != pass->header->sourceSize || pass->coded != pass->header->counts)) {
        pass->changed = true;
    }
    if (pass->changed) return Success;

    const uint8_t held = stream.data[0];
    if (!Reserve(&stream, static_cast<size_t>(bits / 8) + 16))
        return Outcome{ErrorNodeAllocation, sitePackFullBlock};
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
    if (Outcome o = WriteAtSites(pass->output, stream.data, complete, pass->written, pass->finalFrom,
                                 sitePackFullBlock, sitePackFinalPart);
        o.code != 0) {
        return o;
    }
    pass->written += static_cast<int64_t>(complete);
    if (!block.atEnd) stream.data[0] = *at;
    pass->pending = pending;
    return Advance(cursor, static_cast<int64_t>(block.got), block.atEnd);
}

Outcome CodeSource(FileHandle source, FileHandle output, const ArchiveHeader& header, const CodeTable& codes,
                   ProgressCursor* cursor)
{
    const auto model = static_cast<PackMethod>(header.method);
    // A stored source is only copied: one thread reads as fast as it is written.
    const int threads = model == NonCompression ? ThreadsFor(0) : ThreadsFor(header.sourceSize);
    const size_t chunkBytes = Tuning().packBlockBytes;
    if (!Reserve(&stream, 16)) return Outcome{ErrorNodeAllocation, sitePackFullBlock};
    stream.data[0] = 0;
    int64_t streamBits = 0;
    for (int s = 0; s < 256; ++s) {
        if (header.counts[s] > 0) streamBits += int64_t{codes[s].length} * header.counts[s];
    }
    const int64_t streamBytes = streamBits / 8 + 1;
    CodingPass pass{output, &header, {}, 0, 0, false, 0, (streamBytes - 1) / 10000 * 10000};
    const unsigned longest = LongestCode(codes, header.counts);
    PassJob jobs[2];

    int64_t offset = 0;
    int current = 0;
    Outcome failure = Success;
    auto startBlock = [&]() -> Block* {
        Block& next = blocks[current];
        if (!PlanBlock(&next, threads, chunkBytes, offset)) {
            failure = Outcome{ErrorNodeAllocation, sitePackReadBlock};
            return nullptr;
        }
        offset += static_cast<int64_t>(chunkBytes) * next.chunks;
        jobs[current] = PassJob{&next, source, model, &codes, longest};
        StartJob(CodeTask, &jobs[current], next.chunks);
        current = 1 - current;
        return &next;
    };
    // The workers read and code one block while the block before it is
    // stitched and written here. The next block is started before the last
    // one is known to end the file: a block past the end reads nothing.
    Block* running = startBlock();
    int lastByte = -1; // the last byte the block before coded
    while (running != nullptr) {
        WaitJob();
        Block& done = *running;
        running = nullptr;
        if (!GatherBlock(&done, lastByte) && model != NonCompression) pass.changed = true;
        for (int c = done.chunks - 1; c >= 0; --c) {
            if (done.chunk[c].n > 0) {
                lastByte = done.chunk[c].slot[done.chunk[c].n - 1];
                break;
            }
        }
        if (done.readCode != 0) failure = Outcome{done.readCode, sitePackReadBlock};
        if (failure.code != 0 || pass.changed) break;
        if (!done.atEnd) running = startBlock();
        // The gauge's size query, once per large block.
        if (failure.code == 0) failure = QuerySize(source, cursor);
        if (failure.code == 0) failure = FinishBlock(&pass, done, cursor);
        if (failure.code != 0 || pass.changed) {
            if (running != nullptr) WaitJob();
            break;
        }
    }
    if (failure.code != 0) return failure;
    if (pass.changed) {
        // Nothing that passes for an archive may stay behind. A pipe or a
        // device cannot be cut; its reader never got the final byte.
        bool regular = false;
        if (Outcome o = Check(IsRegularFile(output, &regular), sitePackCutChanged); o.code != 0) return o;
        if (regular) {
            if (Outcome o = Check(SetPosition(output, 0), sitePackCutChanged); o.code != 0) return o;
            if (Outcome o = Check(FixLength(output), sitePackCutChanged); o.code != 0) return o;
        }
        return Outcome{ErrorSourceChanged, sitePackSourceChanged};
    }
    return Success;
}

} // namespace

Outcome WriteArchiveData(FileHandle source, FileHandle output, const ArchiveHeader& header,
                         const CodeTable& codes, Progress progress)
{
    ProgressCursor cursor{progress, 0, 0, 0};
    if (progress.start != nullptr) {
        if (Outcome o = progress.start(progress.context); o.code != 0) return o;
    }
    return CodeSource(source, output, header, codes, &cursor);
}
