// The engine's packing side: the counting pass for both models and the
// coding pass, each over large blocks split into chunks that the worker
// threads read, count, fingerprint and code. The job that codes a block
// also places its chunks into one of two streams, once they are all coded;
// the main thread writes that block while the next one is coded and placed
// into the other stream, so that its writes follow one another without a
// wait, the first one included.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "archive/engine.h"
#include "archive/engine_blocks.h"
#include "archive/engine_context.h"
#include "archive/fingerprint.h"
#include "archive/workers.h"
#include "huffman/chunk_coder.h"

namespace {

constexpr int maxChunks = 256;
// Chunks a thread codes in each block of the coding pass: two even out
// chunks that code slower than others (measured 1.11-1.22x over one on 30 and
// 300 MB; four gained up to 1.19x more at 1.6 times the memory).
constexpr int chunksPerThread = 2;

// A coding block is written in one call, and on a file a write costs far
// more than its bytes: a block holds at least this many chunks.
constexpr int fewestChunks = 4;

// Chunks of a coding block.
int ChunksFor(int threads)
{
    const int chunks = chunksPerThread * threads < fewestChunks ? fewestChunks : chunksPerThread * threads;
    return chunks > maxChunks ? maxChunks : chunks;
}

// One chunk of a large block: the worker that handles it reads it itself,
// at its place in the file, with the byte before it for the Variation model.
struct Chunk {
    int64_t offset;   // where the chunk starts in the source
    size_t wanted;    // bytes asked for
    uint8_t* slot;    // the chunk's bytes, kept to be stored; coded, in its thread's slot
    size_t n;         // bytes that arrived
    uint8_t previous; // the Variation model's byte before the chunk
    uint8_t last;     // its last byte, when n > 0
    vx_status read;   // the read's result
    uint64_t print;   // fingerprint of the bytes that arrived
    uint64_t bits;
    ByteBuffer coded;
    size_t placeAt; // the stream byte its first bit goes to
    unsigned shift; // and the bit in that byte
    uint8_t lead;   // its part of that byte, when shift is not 0
};

struct Block {
    ByteBuffer slots;      // a chunk's room each, for a stored source
    ByteBuffer codedRooms; // and for a coded one, each chunk's code (Chunk::coded)
    int chunks;
    size_t got; // bytes of the block that arrived, up to the first short chunk
    bool atEnd;
    vx_status read; // the first failed read, in file order
    Chunk chunk[maxChunks];
};

struct PassJob {
    Block* block;
    const EngineInput* source;
    ByteModel model;
    bool stored;
    const CodeTable* codes;
    unsigned longest;
    uint8_t* threadSlots; // coded: a chunk's room a thread, which reads into it
    size_t chunkBytes;
};

// A source of at least this many chunks a thread has its pairs counted
// (CountPairs): below it, clearing and summing a table of pairs a thread
// costs more than the second count a byte.
constexpr int64_t pairsFromChunks = 16;

// The counting pass plans this many chunks a thread a job: it only sums,
// so nothing waits on a chunk but the end of its job, and few jobs leave
// few waits for the slowest thread.
constexpr int countChunksPerThread = 64;

// What a chunk of the counting pass found; its bytes are gone once counted.
struct ChunkFacts {
    size_t n;
    vx_status read;
    uint64_t print;
    uint8_t previous; // the byte before it, as counted with its first byte
    uint8_t last;     // its last byte, when n > 0
};

// What one thread of the counting pass has counted.
struct ThreadCounts {
    bool started; // cleared, with its table of pairs
    CountTable normal;
    CountTable variation;
};

// The counting pass's job: chunks from offset on, each read into the slot
// of the thread that takes it and counted into that thread's counts (by
// pairs, into its table), so that the counts of a thread add up its chunks
// of every job and are summed once at the end.
struct CountJob {
    const EngineInput* source;
    int64_t offset;
    size_t chunkBytes;
    ChunkFacts* facts;    // one a task
    uint8_t* slots;       // one chunk a thread
    uint32_t* tables;     // a table of pairCountEntries a thread; null: counted a chunk at a time
    ThreadCounts* counts; // one a thread
};

} // namespace

// Coded, one block and two streams: the workers read, code and place the
// block into one stream while the main thread writes the other. Stored, two
// blocks: the workers read one while the main thread writes the other.
// A coded chunk is read into the room of the thread that codes it, which
// stays in its cache, and is coded there.
struct PackState {
    Block blocks[2];
    ByteBuffer streams[2]; // the placed coded bytes of one block each
    ByteBuffer prints;     // the counting pass's fingerprint of every chunk
    size_t printCount;
    size_t chunkBytes;       // the chunk size the fingerprints were taken with
    ByteBuffer threadSlots;  // a chunk a thread, for either pass
    ByteBuffer countFacts;   // and what each chunk of its job found
    ByteBuffer countThreads; // and what each thread counted
    ByteBuffer pairTables;   // and its tables of pairs, one a thread
    // The counting pass saw the source change: a chunk's byte before it was
    // not the last byte of the chunk before, or bytes behind a short chunk
    // (the source grew) were counted. Its counts then need not be those of
    // any one state of the file, though every fingerprint may match later.
    bool measureChanged;
};

void FreePackState(PackState* state)
{
    if (state == nullptr) return;
    for (Block& block : state->blocks) {
        Release(&block.slots);
        Release(&block.codedRooms);
    }
    for (ByteBuffer& stream : state->streams) Release(&stream);
    Release(&state->prints);
    Release(&state->threadSlots);
    Release(&state->countFacts);
    Release(&state->countThreads);
    Release(&state->pairTables);
    std::free(state);
}

namespace {

PackState* StateOf(vx_context* context)
{
    if (context->pack == nullptr) {
        // Zeroed: every buffer empty.
        context->pack = static_cast<PackState*>(std::calloc(1, sizeof(PackState)));
    }
    return context->pack;
}

// Lays out a block of count chunks of chunkBytes each from offset on; the
// memory was reserved before (ReserveBlock).
void PlanBlock(Block* block, int count, size_t chunkBytes, int64_t offset)
{
    block->chunks = count;
    for (int c = 0; c < count; ++c) {
        Chunk& chunk = block->chunk[c];
        chunk.offset = offset + static_cast<int64_t>(c) * static_cast<int64_t>(chunkBytes);
        chunk.wanted = chunkBytes;
        chunk.slot =
            block->slots.data == nullptr ? nullptr : block->slots.data + static_cast<size_t>(c) * chunkBytes;
    }
}

// Every buffer a block of count chunks needs, taken here on the calling
// thread: the workers allocate nothing. Stored: room for each chunk's bytes;
// coded: for each chunk's code, in one allocation (one mapping, not one a
// chunk), each on pages of its own.
bool ReserveBlock(Block* block, int count, size_t chunkBytes, size_t codedRoom)
{
    if (codedRoom == 0) return Reserve(&block->slots, static_cast<size_t>(count) * chunkBytes);
    const size_t each = ViewRoom(codedRoom);
    if (!Reserve(&block->codedRooms, static_cast<size_t>(count) * each)) return false;
    ClearViews(block->codedRooms);
    for (int c = 0; c < count; ++c) {
        block->chunk[c].coded = LayOutView(block->codedRooms.data + static_cast<size_t>(c) * each, codedRoom);
    }
    return true;
}

// Reads wanted bytes at offset into slot and, apart, the byte before them:
// the chunk itself lands aligned, where the kernel copies it several times
// faster.
vx_status ReadChunkAt(const EngineInput& source, int64_t offset, uint8_t* slot, size_t wanted, size_t* n,
                      uint8_t* previous)
{
    *n = 0;
    *previous = 0;
    size_t got = 0;
    vx_status s = ReadInput(source, slot, wanted, offset, n);
    if (s.code == VX_OK && offset > 0 && *n > 0) s = ReadInput(source, previous, 1, offset - 1, &got);
    return s;
}

void ReadChunk(const PassJob& job, Chunk& chunk, uint8_t* slot)
{
    chunk.read = ReadChunkAt(*job.source, chunk.offset, slot, chunk.wanted, &chunk.n, &chunk.previous);
    chunk.print = chunk.read.code == VX_OK ? Fingerprint(slot, chunk.n) : 0;
    chunk.last = chunk.n > 0 ? slot[chunk.n - 1] : 0;
}

// Whether a chunk of n bytes whose byte before it was read as previous
// follows on from the chunk before it, whose last byte was lastByte (-1:
// none, the first chunk): the file did not change between the two reads.
bool FollowsOn(int lastByte, size_t n, uint8_t previous)
{
    return n == 0 || lastByte < 0 || previous == lastByte;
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
    block->read = statusOk;
    bool consistent = true;
    int used = 0;
    for (int c = 0; c < block->chunks; ++c) {
        Chunk& chunk = block->chunk[c];
        if (chunk.read.code != VX_OK) {
            // A failed read fails the block, wherever it was: also one past the end.
            if (block->read.code == VX_OK) block->read = chunk.read;
            block->atEnd = true;
            chunk.n = 0;
            continue;
        }
        if (block->atEnd) {
            if (chunk.n != 0) consistent = false;
            chunk.n = 0;
            continue;
        }
        const int before = c == 0 ? lastByte : block->chunk[c - 1].last;
        if (!FollowsOn(before, chunk.n, chunk.previous)) consistent = false;
        block->got += chunk.n;
        used = c + 1;
        if (chunk.n < chunk.wanted) block->atEnd = true;
    }
    block->chunks = used;
    return consistent;
}

void CountTask(void* context, int task, int thread)
{
    CountJob& job = *static_cast<CountJob*>(context);
    ChunkFacts& facts = job.facts[task];
    uint8_t* slot = job.slots + static_cast<size_t>(thread) * job.chunkBytes;
    uint8_t previous = 0;
    const int64_t offset = job.offset + static_cast<int64_t>(task) * static_cast<int64_t>(job.chunkBytes);
    facts.read = ReadChunkAt(*job.source, offset, slot, job.chunkBytes, &facts.n, &previous);
    facts.print = facts.read.code == VX_OK ? Fingerprint(slot, facts.n) : 0;
    facts.previous = previous;
    facts.last = facts.n > 0 ? slot[facts.n - 1] : 0;
    if (facts.read.code != VX_OK || facts.n == 0) return;
    uint32_t* table =
        job.tables == nullptr ? nullptr : job.tables + static_cast<size_t>(thread) * pairCountEntries;
    ThreadCounts& counts = job.counts[thread];
    if (!counts.started) {
        counts.normal.fill(0);
        counts.variation.fill(0);
        if (table != nullptr) std::memset(table, 0, pairCountEntries * sizeof(uint32_t));
        counts.started = true;
    }
    if (table != nullptr) {
        CountPairs(table, previous, slot, facts.n);
        return;
    }
    uint8_t before = previous;
    CountBlock(Normal, slot, facts.n, counts.normal, before);
    before = previous;
    CountBlock(Variation, slot, facts.n, counts.variation, before);
}

// Adds table task of a counting job by pairs to that thread's counts.
void SumPairsTask(void* context, int task, int /*thread*/)
{
    CountJob& job = *static_cast<CountJob*>(context);
    ThreadCounts& counts = job.counts[task];
    if (!counts.started) return;
    AddPairCounts(job.tables + static_cast<size_t>(task) * pairCountEntries, counts.normal, counts.variation);
}

// Reads the chunk and codes it into its own piece. That what it codes is
// what was counted shows in its fingerprint, its size and its byte before
// (CheckBlock, GatherBlock).
void CodeTask(void* context, int task, int thread)
{
    const PassJob& job = *static_cast<PassJob*>(context);
    Chunk& chunk = job.block->chunk[task];
    chunk.bits = 0;
    if (job.stored) {
        ReadChunk(job, chunk, chunk.slot);
        return; // stored as read
    }
    uint8_t* slot = job.threadSlots + static_cast<size_t>(thread) * job.chunkBytes;
    ReadChunk(job, chunk, slot);
    chunk.bits =
        EncodeChunk(*job.codes, job.longest, job.model, chunk.previous, slot, chunk.n, chunk.coded.data);
}

void AddCounts(CountTable& into, const CountTable& from)
{
    for (int s = 0; s < 256; ++s) {
        into[s] = static_cast<int32_t>(static_cast<uint32_t>(into[s]) + static_cast<uint32_t>(from[s]));
    }
}

// Room for the fingerprints of chunks up to index last, keeping those taken.
bool ReservePrints(PackState* state, size_t last)
{
    const size_t n = (last + 1) * sizeof(uint64_t);
    if (n <= state->prints.capacity) return true;
    ByteBuffer grown{nullptr, 0};
    // Twice the room, so that a source that grows costs few copies.
    if (!Reserve(&grown, 2 * n)) return false;
    if (state->printCount > 0)
        std::memcpy(grown.data, state->prints.data, state->printCount * sizeof(uint64_t));
    Release(&state->prints);
    state->prints = grown;
    return true;
}

uint64_t* Prints(PackState* state)
{
    return reinterpret_cast<uint64_t*>(state->prints.data);
}

} // namespace

vx_status MeasureSource(vx_context* context, const EngineInput& source, SourceMeasure* measure)
{
    measure->counted = 0;
    measure->normalCounts.fill(0);
    measure->variationCounts.fill(0);
    PackState* state = StateOf(context);
    if (state == nullptr) return Failed(VX_ERROR_MEMORY);
    const size_t chunkBytes = Tuning(context).packBlockBytes;
    state->chunkBytes = chunkBytes;
    state->printCount = 0;
    state->measureChanged = false;
    const size_t tableBytes = pairCountEntries * sizeof(uint32_t);
    int threads = ThreadsFor(context, source.size, workerStackBytes + chunkBytes + tableBytes);
    // As many chunks as the source has, up to countChunksPerThread a thread.
    const int64_t sourceChunks = source.size > 0 ? source.size / static_cast<int64_t>(chunkBytes) + 1 : 1;
    int perJob = 0;
    bool pairs = false;
    // Under a memory limit the tables of pairs go first, then threads.
    for (bool tryPairs = true;;) {
        const int64_t most = int64_t{countChunksPerThread} * threads;
        perJob = static_cast<int>(sourceChunks < most ? sourceChunks : most);
        pairs = tryPairs && source.size >= pairsFromChunks * threads * static_cast<int64_t>(chunkBytes);
        const auto room = static_cast<size_t>(threads);
        if (Reserve(&state->threadSlots, room * chunkBytes) &&
            Reserve(&state->countFacts, static_cast<size_t>(perJob) * sizeof(ChunkFacts)) &&
            Reserve(&state->countThreads, room * sizeof(ThreadCounts)) &&
            (!pairs || Reserve(&state->pairTables, room * tableBytes))) {
            break;
        }
        if (pairs) {
            tryPairs = false;
            continue;
        }
        if (threads == 1) return Failed(VX_ERROR_MEMORY);
        threads = threads / 2;
        tryPairs = true;
        SetPoolThreads(context->pool, threads);
    }
    CountJob job{&source,
                 0,
                 chunkBytes,
                 reinterpret_cast<ChunkFacts*>(state->countFacts.data),
                 state->threadSlots.data,
                 pairs ? reinterpret_cast<uint32_t*>(state->pairTables.data) : nullptr,
                 reinterpret_cast<ThreadCounts*>(state->countThreads.data)};
    for (int thread = 0; thread < threads; ++thread) job.counts[thread].started = false;
    if (!ReservePrints(state, static_cast<size_t>(sourceChunks))) return Failed(VX_ERROR_MEMORY);
    // What arrived: the chunks up to the first short one. A failed read
    // fails the pass, wherever it was: also one past the end. Bytes found
    // behind a short chunk (the source grew meanwhile) are not measured but
    // were counted, and a chunk whose byte before it is not the one the
    // chunk before read was counted against another state of the file:
    // coded, the coding pass then refuses the source as changed; stored, the
    // archive holds no counts and what was measured is what is written.
    bool atEnd = false;
    int lastByte = -1; // the last byte of the chunk before
    for (int64_t offset = 0; !atEnd;) {
        const size_t firstIndex = static_cast<size_t>(offset / static_cast<int64_t>(chunkBytes));
        if (!ReservePrints(state, firstIndex + static_cast<size_t>(perJob))) return Failed(VX_ERROR_MEMORY);
        job.offset = offset;
        StartJob(context->pool, CountTask, &job, perJob);
        WaitJob(context->pool);
        for (int c = 0; c < perJob; ++c) {
            const ChunkFacts& facts = job.facts[c];
            if (facts.read.code != VX_OK) return facts.read;
            if (atEnd) {
                if (facts.n > 0) state->measureChanged = true;
                continue;
            }
            if (!FollowsOn(lastByte, facts.n, facts.previous)) state->measureChanged = true;
            if (facts.n > 0) lastByte = facts.last;
            Prints(state)[firstIndex + static_cast<size_t>(c)] = facts.print;
            state->printCount = firstIndex + static_cast<size_t>(c) + 1;
            measure->counted += static_cast<int64_t>(facts.n);
            if (facts.n < chunkBytes) atEnd = true;
        }
        offset += static_cast<int64_t>(chunkBytes) * perJob;
    }
    if (pairs) {
        StartJob(context->pool, SumPairsTask, &job, threads);
        WaitJob(context->pool);
    }
    for (int thread = 0; thread < threads; ++thread) {
        const ThreadCounts& counts = job.counts[thread];
        if (!counts.started) continue;
        AddCounts(measure->normalCounts, counts.normal);
        AddCounts(measure->variationCounts, counts.variation);
    }
    return statusOk;
}

int64_t CodesFor(vx_context* context, const CountTable& counts, CodeTable* codes)
{
    const CodeNode* treeRoot = BuildTreeIn(counts, &context->tree);
    codes->fill(CodeEntry{0, 0});
    AssignCodesIn(treeRoot, codes);
    int64_t bits = 0;
    for (int s = 0; s < 256; ++s) {
        if (counts[s] > 0) bits += int64_t{(*codes)[s].length} * counts[s];
    }
    return bits;
}

PackMethod ChooseMethod(int64_t sourceSize, int64_t normalBits, int64_t variationBits)
{
    if (sourceSize > INT32_MAX) return NonCompression;
    // The estimate adds 1284, not the real head's 1034: a coded archive is
    // written only when it is at least 250 bytes shorter than its source.
    if (normalBits / 8 + 1284 >= sourceSize && variationBits / 8 + 1284 >= sourceSize) {
        return NonCompression;
    }
    return normalBits <= variationBits ? Normal : Variation;
}

size_t EncodeArchiveHead(const ArchiveHeader& header, uint8_t out[codedHeadSize])
{
    EncodeHead(header, out);
    if (header.method == NonCompression) return headSize;
    EncodeCountsAndSize(header, out + headSize);
    return codedHeadSize;
}

namespace {

// The coding pass's state between blocks.
struct CodingPass {
    PackState* state;
    const EngineOutput* output;
    int64_t sourceSize;
    int64_t codedBytes;
    unsigned pending; // bits of the last placed block past its complete bytes
    bool changed;     // what was read differs from what was measured
};

// Checks a block against what was measured: sizes and each chunk's
// fingerprint. With the byte before each chunk checked in both passes
// (GatherBlock, MeasureSource), equal fingerprints make the coded bytes the
// counted ones, so the head's counts are those of the stream (a change that
// keeps every fingerprint is not looked for: this guards against a file
// rewritten while it is packed, not against an adversary).
void CheckBlock(CodingPass* pass, const Block& block, int64_t firstChunk)
{
    PackState* state = pass->state;
    pass->codedBytes += static_cast<int64_t>(block.got);
    // More than was measured shows at once; less only at the end.
    if (pass->codedBytes > pass->sourceSize) pass->changed = true;
    for (int c = 0; c < block.chunks; ++c) {
        const size_t index = static_cast<size_t>(firstChunk) + static_cast<size_t>(c);
        if (index >= state->printCount || Prints(state)[index] != block.chunk[c].print) pass->changed = true;
    }
    if (block.atEnd && pass->codedBytes != pass->sourceSize) pass->changed = true;
}

// A job of the coding pass: tasks 0..count-1 read and code the block's
// chunks; tasks count..2*count-1 then place them into stream, behind the
// bits pending from the block before (in stream[0]). A chunk's place
// follows from the bits of the chunks before it, so placing task c waits
// for coding tasks 0..c, which all run by then (tasks are handed out in
// order), and not for the later ones.
struct CodingJob {
    PassJob code;
    int count;
    uint8_t* stream; // null: stored, nothing to place
    unsigned pending;
    std::atomic<int> coded[maxChunks]; // 1 once that chunk is coded
};

void CodingTask(void* context, int task, int thread)
{
    CodingJob& job = *static_cast<CodingJob*>(context);
    if (task < job.count) {
        CodeTask(&job.code, task, thread);
        job.coded[task].store(1, std::memory_order_release);
        return;
    }
    Block& block = *job.code.block;
    const int c = task - job.count;
    uint64_t at = job.pending;
    for (int before = 0; before < c; ++before) {
        WaitForCount(job.coded[before], 1);
        at += block.chunk[before].bits;
    }
    WaitForCount(job.coded[c], 1);
    Chunk& chunk = block.chunk[c];
    chunk.placeAt = static_cast<size_t>(at / 8);
    chunk.shift = static_cast<unsigned>(at % 8);
    chunk.lead = PlaceBits(job.stream + chunk.placeAt, chunk.shift, chunk.coded.data, chunk.bits);
}

// Once the job that placed a block has ended: ORs in the bytes that two of
// its chunks share, and returns the block's bits with the pending ones
// before it, leaving the bits it leaves pending in pass.
uint64_t JoinPlaced(CodingPass* pass, const CodingJob& job)
{
    uint64_t at = job.pending;
    for (int c = 0; c < job.count; ++c) {
        const Chunk& chunk = job.code.block->chunk[c];
        if (chunk.shift != 0) job.stream[chunk.placeAt] |= chunk.lead;
        at += chunk.bits;
    }
    pass->pending = static_cast<unsigned>(at % 8);
    return at;
}

// A coded block placed into its stream, to be written.
struct PlacedBlock {
    uint8_t* stream;
    uint64_t total; // bits from stream[0] on
    bool atEnd;
    int64_t codedBytes; // source bytes coded up to its end
};

// Writes a placed block's complete bytes; the last block also writes the
// final byte. The partial byte left over went to the next stream's first
// byte when the next block was laid out.
vx_status WriteCodedBlock(const CodingPass& pass, const PlacedBlock& block)
{
    const EngineOutput& output = *pass.output;
    size_t complete = static_cast<size_t>(block.total / 8);
    if (block.atEnd) {
        // The final byte: the pending bits with zero low bits, or 0x00.
        if (block.total % 8 == 0) block.stream[complete] = 0;
        ++complete;
    }
    if (complete == 0) return statusOk;
    return output.write(output.context, block.stream, complete);
}

vx_status WriteStoredBlock(const CodingPass& pass, const Block& block)
{
    const EngineOutput& output = *pass.output;
    for (int c = 0; c < block.chunks; ++c) {
        const Chunk& chunk = block.chunk[c];
        if (chunk.n == 0) continue;
        if (vx_status s = output.write(output.context, chunk.slot, chunk.n); s.code != VX_OK) return s;
    }
    return statusOk;
}

} // namespace

vx_status WriteArchiveData(vx_context* context, const EngineInput& source, const EngineOutput& output,
                           const ArchiveHeader& header, int64_t sourceSize, const CodeTable& codes,
                           const EngineProgress& progress)
{
    PackState* state = StateOf(context);
    if (state == nullptr) return Failed(VX_ERROR_MEMORY);
    const bool stored = header.method == NonCompression;
    const ByteModel model = stored ? ByteModel{Normal} : header.method;
    const size_t chunkBytes = state->chunkBytes;
    const unsigned longest = stored ? 0 : LongestCode(codes, header.counts);
    const size_t codedRoom = stored ? 0 : EncodeRoom(uint64_t{chunkBytes} * longest);
    // A stored source is only copied: one thread reads as fast as it is
    // written. Coded, a thread needs its room to read into, and for each of
    // its chunks a code room and its share of the two streams.
    int threads = ThreadsFor(context, stored ? 0 : sourceSize,
                             workerStackBytes + chunkBytes + chunksPerThread * 3 * codedRoom);
    for (;;) {
        const int chunks = ChunksFor(threads);
        const size_t streamRoom = static_cast<size_t>(chunks) * (codedRoom > 16 ? codedRoom - 16 : 0) + 16;
        if (ReserveBlock(&state->blocks[0], chunks, chunkBytes, codedRoom) &&
            (stored
                 ? ReserveBlock(&state->blocks[1], chunks, chunkBytes, 0)
                 : Reserve(&state->threadSlots, static_cast<size_t>(threads) * chunkBytes) &&
                       Reserve(&state->streams[0], streamRoom) && Reserve(&state->streams[1], streamRoom))) {
            break;
        }
        // Under a memory limit fewer threads do the same work.
        if (threads == 1) return Failed(VX_ERROR_MEMORY);
        threads = threads / 2;
        SetPoolThreads(context->pool, threads);
    }
    const int chunks = ChunksFor(threads);
    // Coded, counts taken while the source changed refuse it before any block.
    CodingPass pass{state, &output, sourceSize, 0, 0, !stored && state->measureChanged};
    CodingJob jobs[2];
    if (vx_status s = Started(progress); s.code != VX_OK) return s;

    int64_t offset = 0;
    int current = 0;
    // Starts the job that reads and codes the next block and, when coded,
    // places it into stream, behind the pass.pending bits of carry, the
    // partial last byte of the block before. Coded, the block and its job
    // are taken again at once: the job is done with them when it ends, but
    // for the records the main thread reads before the next one.
    auto startJob = [&](uint8_t* stream, uint8_t carry) -> CodingJob* {
        CodingJob& job = jobs[current];
        Block& next = state->blocks[current];
        PlanBlock(&next, chunks, chunkBytes, offset);
        offset += static_cast<int64_t>(chunkBytes) * next.chunks;
        job.code =
            PassJob{&next, &source, model, stored, &codes, longest, state->threadSlots.data, chunkBytes};
        job.count = next.chunks;
        job.stream = stream;
        if (stream != nullptr) stream[0] = carry;
        job.pending = pass.pending;
        for (int c = 0; c < job.count; ++c) job.coded[c].store(0, std::memory_order_relaxed);
        StartJob(context->pool, CodingTask, &job, stored ? job.count : 2 * job.count);
        current = stored ? 1 - current : 0;
        return &job;
    };
    // Each round waits for the job that coded and placed one block, starts
    // the job that codes and places the next one into the other stream,
    // and meanwhile writes the block. A stored block is written as read. The
    // next block is started before the last one is known to end the file: a
    // block past the end reads nothing.
    int nextStream = 0;
    // Not null while a job runs that was not waited for.
    CodingJob* running = startJob(stored ? nullptr : state->streams[0].data, 0);
    int lastByte = -1; // the last byte the block before read
    vx_status failure = statusOk;
    vx_status readFailure = statusOk;
    while (running != nullptr) {
        WaitJob(context->pool);
        const CodingJob& job = *running;
        Block* done = job.code.block;
        running = nullptr;
        const int64_t firstChunk = done->chunk[0].offset / static_cast<int64_t>(chunkBytes);
        if (!GatherBlock(done, lastByte)) pass.changed = true;
        for (int c = done->chunks - 1; c >= 0; --c) {
            if (done->chunk[c].n > 0) {
                lastByte = done->chunk[c].last;
                break;
            }
        }
        readFailure = done->read;
        if (readFailure.code == VX_OK) CheckBlock(&pass, *done, firstChunk);
        if (readFailure.code != VX_OK || pass.changed) break;
        if (stored) {
            if (!done->atEnd) running = startJob(nullptr, 0);
            failure = Arrived(progress);
            if (failure.code == VX_OK) failure = WriteStoredBlock(pass, *done);
            if (failure.code == VX_OK) failure = Advanced(progress, pass.codedBytes, done->atEnd);
        } else {
            // The chunks past the end that the job placed hold no bits.
            const uint64_t total = JoinPlaced(&pass, job);
            const PlacedBlock placed{job.stream, total, done->atEnd, pass.codedBytes};
            if (!done->atEnd) {
                // Into the other stream, behind the partial byte of this one.
                nextStream = 1 - nextStream;
                running =
                    startJob(state->streams[nextStream].data, total % 8 != 0 ? placed.stream[total / 8] : 0);
            }
            failure = Arrived(progress);
            if (failure.code == VX_OK) failure = WriteCodedBlock(pass, placed);
            if (failure.code == VX_OK) failure = Advanced(progress, placed.codedBytes, placed.atEnd);
        }
        if (failure.code != VX_OK) break;
    }
    if (running != nullptr) WaitJob(context->pool);
    if (failure.code != VX_OK) return failure;
    if (readFailure.code != VX_OK) return readFailure;
    if (pass.changed) return Failed(VX_ERROR_CHANGED);
    return statusOk;
}
