// The engine's unpacking side. Large blocks of the coded stream are split
// into pieces that the worker threads decode from a guessed start, recording
// where their codes begin; the main thread then carries the true walk into
// each piece until it meets one of those boundaries (the join), keeps the
// piece's output from there, and writes, while the workers decode the next
// block. A piece whose window holds no join is decoded on from the true walk.
#include <cstdlib>
#include <cstring>

#include "archive/engine.h"
#include "archive/engine_blocks.h"
#include "archive/engine_context.h"
#include "archive/workers.h"
#include "huffman/piece_decoder.h"

namespace {

constexpr int maxPieces = 256;
// Pieces a task decodes side by side: three lanes overlap their lookups on
// one core (1.3-1.5x two lanes' speed); four spill registers (measured).
constexpr int lanesPerTask = 3;
// 65536 is a multiple of 256, the period of a Variation run.
constexpr size_t runBytes = 65536;

// A piece's buffers lie in its block's room (ReserveBlock).
struct Piece {
    int64_t offset;  // where the piece starts in the data part
    size_t wanted;   // bytes asked for
    ByteBuffer slot; // the piece's coded bytes, read by its worker
    vx_status read;
    const uint8_t* bytes;
    size_t n;
    size_t windowBits; // the recorded part at its start
    ByteBuffer out;    // restored bytes of the guessed walk (Variation: from previous 0)
    size_t restored;
    ByteBuffer boundaries;
    WalkState end;      // the guessed walk's state after the piece
    ByteBuffer joinOut; // what the true walk restores on its way to the join
    SymbolTally tally;  // when tallying: of the symbols of out, the first one from previous 0
};

// A kept run of a Variation piece that is still off by one constant (see
// JoinBlock), to be added before the run is written.
struct PendingAdd {
    uint8_t* bytes;
    size_t n;
    uint8_t offset;
};

struct Block {
    ByteBuffer input; // the whole block, when the main thread reads it
    ByteBuffer room;  // every piece's buffers, in one allocation
    size_t got;
    bool atEnd;
    vx_status read;
    int pieces;
    Piece piece[maxPieces];
};

} // namespace

struct UnpackState {
    Block blocks[2];
    ByteBuffer aloneOut;           // DecodeAlone's restored bytes
    PendingAdd pending[maxPieces]; // RestoreSink's, kept off the caller's stack
    DecodeTables tables;
    uint8_t run[runBytes]; // a lone leaf's restored bytes
};

void FreeUnpackState(UnpackState* state)
{
    if (state == nullptr) return;
    for (Block& block : state->blocks) {
        Release(&block.input);
        Release(&block.room);
    }
    Release(&state->aloneOut);
    std::free(state);
}

namespace {

struct DecodeJob {
    Block* block;
    const DecodeTables* tables;
    bool variation;
    const EngineInput* archive;
    bool readSelf; // each worker reads its own piece (pread)
    bool decode;   // false once the stored size is restored: only read
    size_t window; // joinWindowBytes
    bool tally;    // tally the symbols each piece restores, for the check
    int lanes;     // pieces a task decodes side by side
};

// The pieces of a task: read, when the worker reads them itself, and
// decoded from a guessed start, recording their code boundaries in a
// window; the rest of them decoded in lanes, side by side.
void DecodeTask(void* context, int task, int /*thread*/)
{
    const DecodeJob& job = *static_cast<DecodeJob*>(context);
    const int first = task * job.lanes;
    const int count = job.block->pieces - first < job.lanes ? job.block->pieces - first : job.lanes;
    const uint8_t* rest[maxLanes];
    size_t restBytes[maxLanes];
    WalkState states[maxLanes];
    uint8_t* out[maxLanes];
    size_t made[maxLanes];
    SymbolTally tallies[maxLanes];
    int lanes = 0;
    for (int k = 0; k < count; ++k) {
        Piece& piece = job.block->piece[first + k];
        piece.restored = 0;
        if (job.readSelf) {
            piece.n = 0;
            piece.bytes = piece.slot.data;
            piece.read = ReadInput(*job.archive, piece.slot.data, piece.wanted, piece.offset, &piece.n);
            if (piece.read.code != VX_OK) continue;
        }
        if (!job.decode) continue;
        piece.windowBits = 8 * (piece.n < job.window ? piece.n : job.window);
        // The guess starts on the codes' grid: for codes of one length it is
        // a true code boundary, and the piece joins at once.
        const unsigned grid = job.tables->grid;
        const uint64_t offsetBits = 8 * static_cast<uint64_t>(piece.offset);
        const size_t startBit = static_cast<size_t>((grid - offsetBits % grid) % grid);
        WalkState state{};
        piece.restored = DecodeRecording(*job.tables, job.variation, piece.bytes, piece.windowBits,
                                         piece.boundaries.data, &state, piece.out.data, startBit);
        if (job.tally) {
            uint8_t previous = 0;
            piece.tally =
                TallyBlock(job.variation ? Variation : Normal, piece.out.data, piece.restored, previous);
        }
        const size_t skip = piece.windowBits / 8;
        rest[lanes] = piece.bytes + skip;
        restBytes[lanes] = piece.n - skip;
        states[lanes] = state;
        out[lanes] = piece.out.data + piece.restored;
        ++lanes;
    }
    if (lanes == 0) return;
    // Tallied as decoded, in parallel: the main thread takes off only the
    // few symbols before the join.
    DecodePieces(*job.tables, job.variation, lanes, rest, restBytes, states, out, made,
                 job.tally ? tallies : nullptr);
    int lane = 0;
    for (int k = 0; k < count; ++k) {
        Piece& piece = job.block->piece[first + k];
        if (piece.read.code != VX_OK) continue;
        piece.restored += made[lane];
        piece.end = states[lane];
        if (job.tally) piece.tally = TallySum(piece.tally, tallies[lane]);
        ++lane;
    }
}

// Every buffer a block of count pieces needs, taken here on the calling
// thread (the workers allocate nothing), in one allocation: one mapping for
// the block instead of several a piece, which took milliseconds before the
// first block could start. Each buffer starts on a page, where reads into
// it are copied fastest (ViewRoom, LayOutView).
bool ReserveBlock(Block* block, int count, size_t pieceBytes, size_t window, bool readSelf)
{
    if (!readSelf && !Reserve(&block->input, static_cast<size_t>(count) * pieceBytes)) return false;
    const size_t outBytes = DecodeRoom(pieceBytes);
    const size_t boundaryBytes = window + 8;
    const size_t joinBytes = 8 * window + 16;
    const size_t each = (readSelf ? ViewRoom(pieceBytes) : 0) + ViewRoom(outBytes) + ViewRoom(boundaryBytes) +
                        ViewRoom(joinBytes);
    if (!Reserve(&block->room, static_cast<size_t>(count) * each)) return false;
    ClearViews(block->room);
    for (int i = 0; i < count; ++i) {
        Piece& piece = block->piece[i];
        uint8_t* at = block->room.data + static_cast<size_t>(i) * each;
        // The piece's views in turn, each behind the one before.
        const auto next = [&at](size_t n) {
            const ByteBuffer view = LayOutView(at, n);
            at += ViewRoom(n);
            return view;
        };
        piece.slot = readSelf ? next(pieceBytes) : ByteBuffer{nullptr, 0};
        piece.out = next(outBytes);
        piece.boundaries = next(boundaryBytes);
        piece.joinOut = next(joinBytes);
    }
    return true;
}

// Lays out a block of count pieces of pieceBytes each from offset on. When
// the main thread reads (memory, or a stream), the block is read here and
// the pieces are cut from it.
void PlanBlock(Block* block, int count, size_t pieceBytes, int64_t offset, const EngineInput& archive,
               bool readSelf)
{
    block->pieces = count;
    const uint8_t* whole = nullptr;
    size_t got = 0;
    vx_status read = statusOk;
    if (!readSelf) {
        const size_t n = static_cast<size_t>(count) * pieceBytes;
        if (archive.memory != nullptr) {
            const int64_t left = archive.size - offset;
            got = left <= 0 ? 0 : left < static_cast<int64_t>(n) ? static_cast<size_t>(left) : n;
            whole = archive.memory + (left <= 0 ? archive.size : offset);
        } else {
            read = ReadInput(archive, block->input.data, n, offset, &got);
            whole = block->input.data;
        }
    }
    for (int i = 0; i < count; ++i) {
        Piece& piece = block->piece[i];
        piece.offset = offset + static_cast<int64_t>(i) * static_cast<int64_t>(pieceBytes);
        piece.wanted = pieceBytes;
        if (!readSelf) {
            const size_t at = static_cast<size_t>(i) * pieceBytes;
            piece.bytes = whole + (at < got ? at : got);
            piece.n = at >= got ? 0 : got - at < pieceBytes ? got - at : pieceBytes;
            piece.read = read;
        }
    }
}

// What arrived of a block: its pieces up to the first short one. A failed
// read fails the block, wherever it was: also one past the end.
void GatherBlock(Block* block)
{
    block->got = 0;
    block->atEnd = false;
    block->read = statusOk;
    int used = 0;
    for (int i = 0; i < block->pieces; ++i) {
        Piece& piece = block->piece[i];
        if (piece.read.code != VX_OK) {
            block->read = piece.read;
            block->atEnd = true;
            break;
        }
        if (block->atEnd) continue;
        block->got += piece.n;
        if (piece.n > 0) used = i + 1;
        if (piece.n < piece.wanted) block->atEnd = true;
    }
    block->pieces = used;
}

// Where the restored bytes go: at most limit of them, tallied when asked.
struct RestoreSink {
    const EngineOutput* output;
    int64_t limit;    // bytes the output may receive; -1: no limit (stored)
    uint64_t written; // bytes the output received
    uint64_t decoded; // bytes the stream gave, beyond the limit too
    uint64_t stopAt;  // coded: decoding stops once it has given this many
    ByteModel model;
    SymbolTally* tally;
    uint8_t tallyPrevious;
    bool ended; // output.end was called
    // While a block is joined, with output.writeParts: the runs it gave,
    // written at once when the block is done.
    bool gather;
    int partCount;
    EnginePart parts[2 * maxPieces + 8];
    // While gathering under Variation: the constants the kept runs still
    // need, which the workers add in one job before the block is written.
    int pendingCount;
    PendingAdd* pending; // maxPieces of them
    // Gathering, the sink filled: the output ends once the block is
    // written, with the count of bytes decoded when it filled.
    bool endDue;
    uint64_t endAt;
};
static_assert(sizeof(RestoreSink::parts) / sizeof(EnginePart) == mostEngineParts);

bool SinkFull(const RestoreSink& sink)
{
    return sink.limit >= 0 && sink.decoded >= sink.stopAt;
}

void AddToAll(uint8_t* bytes, size_t n, uint8_t offset)
{
    if (offset == 0) return;
    for (size_t k = 0; k < n; ++k) bytes[k] = static_cast<uint8_t>(bytes[k] + offset);
}

void AddPendingTask(void* context, int task, int /*thread*/)
{
    const PendingAdd& add = static_cast<const PendingAdd*>(context)[task];
    AddToAll(add.bytes, add.n, add.offset);
}

// Makes the pending additions, on the pool's threads when pool is not null
// (no other job may be running then).
void AddPending(RestoreSink* sink, WorkerPool* pool)
{
    if (sink->pendingCount == 0) return;
    if (pool != nullptr) {
        StartJob(pool, AddPendingTask, sink->pending, sink->pendingCount);
        WaitJob(pool);
    } else {
        for (int k = 0; k < sink->pendingCount; ++k) AddPendingTask(sink->pending, k, 0);
    }
    sink->pendingCount = 0;
}

vx_status FlushSink(RestoreSink* sink)
{
    AddPending(sink, nullptr); // nothing goes out still off by its constant
    if (sink->partCount == 0) return statusOk;
    const EngineOutput& output = *sink->output;
    size_t written = 0;
    const vx_status s = output.writeParts(output.context, sink->parts, sink->partCount, &written);
    sink->written += written;
    sink->partCount = 0;
    return s;
}

vx_status EndSink(RestoreSink* sink)
{
    if (vx_status s = FlushSink(sink); s.code != VX_OK) return s;
    if (sink->ended) return statusOk;
    sink->ended = true;
    const EngineOutput& output = *sink->output;
    return output.end == nullptr ? statusOk
                                 : output.end(output.context, sink->endDue ? sink->endAt : sink->decoded);
}

// How many of the next n restored bytes the sink keeps: a stored archive's
// all, a coded one's those below the limit.
size_t KeptOf(const RestoreSink& sink, size_t n)
{
    if (sink.limit < 0) return n;
    const auto limit = static_cast<uint64_t>(sink.limit);
    return sink.decoded >= limit ? 0
                                 : static_cast<size_t>(limit - sink.decoded < n ? limit - sink.decoded : n);
}

// Gives n restored bytes to the sink: a stored archive's all, a coded one's
// those below the limit. tallied, when not null, is the tally of the n
// bytes' symbols, already taken (a worker did it); it is used when all n
// are kept.
vx_status Emit(RestoreSink* sink, const uint8_t* bytes, size_t n, const SymbolTally* tallied = nullptr)
{
    const size_t take = KeptOf(*sink, n);
    sink->decoded += n;
    if (sink->limit >= 0) {
        if (take > 0 && sink->tally != nullptr) {
            if (tallied != nullptr && take == n) {
                *sink->tally = TallySum(*sink->tally, *tallied);
                sink->tallyPrevious = bytes[n - 1];
            } else {
                *sink->tally =
                    TallySum(*sink->tally, TallyBlock(sink->model, bytes, take, sink->tallyPrevious));
            }
        }
    }
    if (take > 0 && sink->gather) {
        if (sink->partCount == static_cast<int>(sizeof sink->parts / sizeof sink->parts[0])) {
            if (vx_status s = FlushSink(sink); s.code != VX_OK) return s;
        }
        sink->parts[sink->partCount++] = EnginePart{bytes, take};
    } else if (take > 0) {
        const EngineOutput& output = *sink->output;
        if (vx_status s = output.write(output.context, bytes, take); s.code != VX_OK) return s;
        sink->written += take;
    }
    if (SinkFull(*sink)) {
        if (!sink->gather) return EndSink(sink);
        if (!sink->endDue) {
            sink->endDue = true;
            sink->endAt = sink->decoded;
        }
    }
    return statusOk;
}

// Carries the true walk through the block's pieces and gives the sink what
// it keeps. Gathering, a Variation piece's kept run that the sink takes
// whole gets its constant later (PendingAdd), off this thread.
vx_status JoinBlock(Block& block, const DecodeTables& tables, bool variation, WalkState* walk,
                    RestoreSink* sink)
{
    for (int i = 0; i < block.pieces && !SinkFull(*sink); ++i) {
        Piece& piece = block.piece[i];
        size_t joinRestored = 0;
        size_t joinBit = 0;
        const bool joined =
            DecodeJoin(tables.root, variation, piece.bytes, piece.windowBits, piece.boundaries.data, walk,
                       piece.joinOut.data, &joinRestored, &joinBit);
        if (vx_status s = Emit(sink, piece.joinOut.data, joinRestored); s.code != VX_OK) return s;
        if (joined) {
            const size_t first = CodesStartedBefore(piece.boundaries.data, joinBit);
            uint8_t* kept = piece.out.data + first;
            const size_t keptCount = piece.restored - first;
            bool pending = false;
            if (variation) {
                // The guessed walk restored from previous 0: from the join on
                // its bytes are off by one constant.
                const uint8_t guessedBefore = first == 0 ? 0 : piece.out.data[first - 1];
                const auto offset = static_cast<uint8_t>(walk->previous - guessedBefore);
                pending = sink->gather && offset != 0 && KeptOf(*sink, keptCount) == keptCount;
                if (pending) {
                    sink->pending[sink->pendingCount++] = PendingAdd{kept, keptCount, offset};
                } else {
                    AddToAll(kept, keptCount, offset);
                }
                walk->previous = static_cast<uint8_t>(piece.end.previous + offset);
            }
            walk->node = piece.end.node;
            const SymbolTally* tallied = nullptr;
            SymbolTally keptTally{0, 0};
            if (sink->tally != nullptr && keptCount > 0) {
                // The symbols from the join on are the guessed walk's: its
                // tally less that of the codes before the join.
                uint8_t previous = 0;
                keptTally = TallyLess(
                    piece.tally, TallyBlock(variation ? Variation : Normal, piece.out.data, first, previous));
                tallied = &keptTally;
            }
            if (vx_status s = Emit(sink, kept, keptCount, tallied); s.code != VX_OK) return s;
            // The tally goes on from the true last byte, not the one still off.
            if (pending && tallied != nullptr) sink->tallyPrevious = walk->previous;
        } else {
            // No join within the window: the true walk decodes the rest.
            const size_t skip = piece.windowBits / 8;
            const size_t made =
                DecodePiece(tables, variation, piece.bytes + skip, piece.n - skip, walk, piece.out.data);
            if (vx_status s = Emit(sink, piece.out.data, made); s.code != VX_OK) return s;
        }
    }
    return statusOk;
}

// Joins a decoded block to the true walk, gathering what it keeps when the
// output takes several runs at once, which WriteBlock then writes; the
// workers (pool, with no job running) add the constants the kept runs
// still need. Writes nothing but when the output takes one run at a time.
vx_status JoinKept(Block& block, const DecodeTables& tables, bool variation, WalkState* walk,
                   RestoreSink* sink, WorkerPool* pool)
{
    sink->gather = sink->output->writeParts != nullptr;
    const vx_status s = JoinBlock(block, tables, variation, walk, sink);
    AddPending(sink, pool);
    return s;
}

// Writes what JoinKept gathered, in one call when the output takes several
// runs at once, and ends the output when the block filled it.
vx_status WriteBlock(RestoreSink* sink, bool failed)
{
    sink->gather = false;
    if (failed) {
        sink->partCount = 0; // nothing more after a failed step
        return statusOk;
    }
    vx_status s = FlushSink(sink);
    if (s.code == VX_OK && sink->endDue) s = EndSink(sink);
    // As when the output ended the moment the sink filled: a failure leaves
    // the count there.
    if (s.code != VX_OK && sink->endDue) sink->decoded = sink->endAt;
    return s;
}

// What a join changes in the sink's counts, kept to be put back when its
// block is not written after all.
struct SinkMark {
    uint64_t decoded;
    SymbolTally tally;
    uint8_t tallyPrevious;
    bool endDue;
    uint64_t endAt;
};

SinkMark MarkOf(const RestoreSink& sink)
{
    SinkMark mark{sink.decoded, {0, 0}, sink.tallyPrevious, sink.endDue, sink.endAt};
    if (sink.tally != nullptr) mark.tally = *sink.tally;
    return mark;
}

void BackTo(RestoreSink* sink, const SinkMark& mark)
{
    sink->decoded = mark.decoded;
    if (sink->tally != nullptr) *sink->tally = mark.tally;
    sink->tallyPrevious = mark.tallyPrevious;
    sink->endDue = mark.endDue;
    sink->endAt = mark.endAt;
}

// A lone leaf codes its symbol with no bits: the whole file comes from it.
vx_status RestoreLoneSymbol(UnpackState* state, uint8_t symbol, bool variation, RestoreSink* sink)
{
    uint8_t previous = 0;
    for (size_t k = 0; k < runBytes; ++k) {
        state->run[k] = variation ? (previous = static_cast<uint8_t>(previous - symbol)) : symbol;
    }
    // Every symbol of the run is the leaf's, whatever came before.
    while (!SinkFull(*sink)) {
        const uint64_t left = sink->stopAt - sink->decoded;
        const size_t n = left < runBytes ? static_cast<size_t>(left) : runBytes;
        const SymbolTally tallied = TallyTimes(symbolWeights[symbol], n);
        if (vx_status s = Emit(sink, state->run, n, &tallied); s.code != VX_OK) return s;
    }
    return statusOk;
}

// The last byte of a block's data, when it has any.
void NoteLastByte(const uint8_t* bytes, size_t n, int* lastByte)
{
    if (n > 0) *lastByte = bytes[n - 1];
}

struct StreamPass {
    vx_context* context;
    UnpackState* state;
    const EngineInput* archive;
    const EngineProgress* progress;
    const CodeNode* treeRoot;
    bool variation;
    RestoreSink* sink;
    RestoreResult* result;
};

// One thread: each block is read here and decoded with the true walk; also
// a stored archive's copy, and a lone leaf's or empty tree's reading.
vx_status DecodeAlone(StreamPass* pass, WalkState* walk, bool decode)
{
    UnpackState* state = pass->state;
    Block& block = state->blocks[0];
    // A stored archive is copied in chunks of the packer's size.
    const bool coded = pass->sink->limit >= 0;
    const size_t blockBytes =
        coded ? 4 * Tuning(pass->context).unpackBlockBytes : Tuning(pass->context).packBlockBytes;
    if (!Reserve(&block.input, blockBytes) ||
        (decode && !Reserve(&state->aloneOut, DecodeRoom(blockBytes)))) {
        return Failed(VX_ERROR_MEMORY);
    }
    const bool lone = pass->treeRoot != nullptr && pass->treeRoot->zeroChild == nullptr;
    int64_t offset = 0;
    bool first = true;
    do {
        vx_status s = ReadInput(*pass->archive, block.input.data, blockBytes, offset, &block.got);
        if (s.code != VX_OK) return s;
        block.atEnd = block.got < blockBytes;
        offset += static_cast<int64_t>(block.got);
        NoteLastByte(block.input.data, block.got, &pass->result->lastByte);
        s = Arrived(*pass->progress);
        if (s.code == VX_OK && !coded) s = Emit(pass->sink, block.input.data, block.got);
        if (s.code == VX_OK && coded && lone && first) {
            s = RestoreLoneSymbol(state, pass->treeRoot->symbol, pass->variation, pass->sink);
        }
        if (s.code == VX_OK && coded && decode && !SinkFull(*pass->sink)) {
            const size_t made = DecodePiece(state->tables, pass->variation, block.input.data, block.got, walk,
                                            state->aloneOut.data);
            s = Emit(pass->sink, state->aloneOut.data, made);
        }
        if (s.code == VX_OK) s = Advanced(*pass->progress, offset, block.atEnd);
        if (s.code != VX_OK) return s;
        first = false;
    } while (!block.atEnd);
    pass->result->dataBytes = offset;
    return statusOk;
}

vx_status DecodeParallel(StreamPass* pass, WalkState* walk, int threads)
{
    UnpackState* state = pass->state;
    vx_context* context = pass->context;
    const EngineInput& archive = *pass->archive;
    const size_t pieceBytes = Tuning(context).unpackBlockBytes;
    const size_t window = Tuning(context).joinWindowBytes;
    const bool readSelf = archive.memory == nullptr && !archive.streamed;
    for (;;) {
        const int pieces = threads * lanesPerTask > maxPieces ? maxPieces : threads * lanesPerTask;
        if (ReserveBlock(&state->blocks[0], pieces, pieceBytes, window, readSelf) &&
            ReserveBlock(&state->blocks[1], pieces, pieceBytes, window, readSelf)) {
            break;
        }
        // Under a memory limit fewer threads do the same work.
        if (threads == 1) return DecodeAlone(pass, walk, true);
        threads /= 2;
        SetPoolThreads(context->pool, threads);
    }
    const int pieces = threads * lanesPerTask > maxPieces ? maxPieces : threads * lanesPerTask;
    const int tasks = (pieces + lanesPerTask - 1) / lanesPerTask;
    DecodeJob jobs[2];
    int64_t offset = 0;
    int current = 0;
    auto startBlock = [&]() -> Block* {
        Block& next = state->blocks[current];
        PlanBlock(&next, pieces, pieceBytes, offset, archive, readSelf);
        offset += static_cast<int64_t>(pieceBytes) * next.pieces;
        jobs[current] =
            DecodeJob{&next,       &state->tables,         pass->variation, &archive,
                      readSelf,    !SinkFull(*pass->sink), window,          pass->sink->tally != nullptr,
                      lanesPerTask};
        StartJob(context->pool, DecodeTask, &jobs[current], tasks);
        current = 1 - current;
        return &next;
    };
    // The workers read and decode one block while the block before it is
    // joined and written here. The next block is started before the last one
    // is known to end the archive: a block past the end reads nothing.
    vx_status failure = statusOk;
    int64_t consumed = 0;
    Block* running = startBlock();
    // Under Variation a gathering join goes first, while no job runs, so that
    // the workers can then add what the kept runs still need: it touches no
    // file, and the reads of the next block, the size query and the writes
    // keep their order. Otherwise the next block is decoded during the join.
    const bool early = pass->variation && pass->sink->output->writeParts != nullptr;
    while (running != nullptr) {
        WaitJob(context->pool);
        Block& done = *running;
        running = nullptr;
        GatherBlock(&done);
        if (done.read.code != VX_OK) {
            failure = done.read;
            break;
        }
        consumed += static_cast<int64_t>(done.got);
        if (done.pieces > 0) {
            const Piece& last = done.piece[done.pieces - 1];
            NoteLastByte(last.bytes, last.n, &pass->result->lastByte);
        }
        vx_status joined = statusOk;
        SinkMark mark{};
        if (early) {
            mark = MarkOf(*pass->sink);
            joined = JoinKept(done, state->tables, pass->variation, walk, pass->sink, context->pool);
        }
        if (!done.atEnd) running = startBlock();
        failure = Arrived(*pass->progress);
        // Stopped before the block is written: its bytes were never given.
        if (early && failure.code != VX_OK) BackTo(pass->sink, mark);
        if (failure.code == VX_OK) {
            failure =
                early ? joined : JoinKept(done, state->tables, pass->variation, walk, pass->sink, nullptr);
        }
        const vx_status written = WriteBlock(pass->sink, failure.code != VX_OK);
        if (failure.code == VX_OK) failure = written;
        if (failure.code == VX_OK) failure = Advanced(*pass->progress, consumed, done.atEnd);
        if (failure.code != VX_OK) {
            if (running != nullptr) WaitJob(context->pool);
            break;
        }
    }
    pass->result->dataBytes = consumed;
    return failure;
}

UnpackState* StateOf(vx_context* context)
{
    if (context->unpack == nullptr) {
        context->unpack = static_cast<UnpackState*>(std::calloc(1, sizeof(UnpackState)));
    }
    return context->unpack;
}

} // namespace

vx_status RestoreArchiveData(vx_context* context, const EngineInput& archive, const EngineOutput& output,
                             const ArchiveHeader& header, uint64_t decodeTo, const EngineProgress& progress,
                             RestoreResult* result, SymbolTally* tally)
{
    *result = RestoreResult{0, 0, 0, false, -1};
    UnpackState* state = StateOf(context);
    if (state == nullptr) return Failed(VX_ERROR_MEMORY);
    const auto method = static_cast<PackMethod>(header.method);
    const bool coded = method != NonCompression;
    if (tally != nullptr) *tally = SymbolTally{0, 0};
    const CodeNode* treeRoot = coded ? BuildTreeIn(header.counts, &context->tree) : nullptr;
    // Without a tree nothing can be restored; a negative size keeps it empty.
    const int64_t kept = (!coded || header.sourceSize < 0 || treeRoot == nullptr) ? 0 : header.sourceSize;
    RestoreSink sink{
        &output, coded ? kept : -1, 0,     0, 0, coded ? method : Normal, tally, 0, false, false, 0, {},
        0,       state->pending,    false, 0};
    sink.stopAt = decodeTo > static_cast<uint64_t>(kept) ? decodeTo : static_cast<uint64_t>(kept);
    const bool walkable = treeRoot != nullptr && treeRoot->zeroChild != nullptr;
    if (walkable) BuildDecodeTables(treeRoot, &state->tables);
    WalkState walk{treeRoot, 0};
    StreamPass pass{context, state, &archive, &progress, treeRoot, method == Variation, &sink, result};

    if (vx_status s = Started(progress); s.code != VX_OK) return s;
    // Without inner nodes nothing is decoded: one thread reads to the end.
    const size_t pieceBytes = Tuning(context).unpackBlockBytes;
    const size_t window = Tuning(context).joinWindowBytes;
    const size_t perThread =
        workerStackBytes + 2 * lanesPerTask * (pieceBytes + DecodeRoom(pieceBytes) + 9 * window + 24);
    const int threads =
        walkable ? ThreadsFor(context, archive.size, perThread) : ThreadsFor(context, 0, perThread);
    vx_status s = !walkable ? DecodeAlone(&pass, &walk, false) : DecodeParallel(&pass, &walk, threads);
    if (s.code == VX_OK) s = EndSink(&sink);
    result->decoded = sink.decoded;
    result->written = sink.written;
    result->damaged =
        coded && (header.sourceSize < 0 || sink.decoded < static_cast<uint64_t>(header.sourceSize));
    return s;
}
