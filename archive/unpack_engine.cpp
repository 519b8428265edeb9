// The engine's unpacking side. Large blocks of the coded stream are split
// into pieces that the worker threads decode from a guessed start, recording
// where their codes begin; the main thread then carries the true walk into
// each piece until it meets one of those boundaries (the join), keeps the
// piece's output from there, and writes, while the workers decode the next
// block. A piece whose window holds no join is decoded on from the true walk.
#include <cstring>

#include "archive/engine.h"
#include "archive/engine_blocks.h"
#include "archive/piece_decoder.h"
#include "archive/sites.h"
#include "archive/workers.h"
#include "huffman/code_tree.h"

namespace {

constexpr int maxPieces = 256;

struct Piece {
    const uint8_t* bytes;
    size_t n;
    size_t windowBits;   // the recorded part at its start
    ByteBuffer out;      // restored bytes of the guessed walk (Variation: from previous 0)
    size_t restored;
    ByteBuffer boundaries;
    WalkState end;       // the guessed walk's state after the piece
    ByteBuffer joinOut;  // what the true walk restores on its way to the join
    bool failed;         // no memory
};

struct Block {
    ByteBuffer input;
    size_t got = 0;
    bool atEnd = false;
    int pieces = 0;
    Piece piece[maxPieces];
};

Block blocks[2];
DecodeTables tables;

struct DecodeJob {
    Block* block;
    bool variation;
};

void DecodeTask(void* context, int task)
{
    const DecodeJob& job = *static_cast<DecodeJob*>(context);
    Piece& piece = job.block->piece[task];
    piece.failed = !Reserve(&piece.out, DecodeRoom(piece.n)) || !Reserve(&piece.boundaries, piece.windowBits / 8 + 8);
    if (piece.failed) return;
    WalkState state{};
    size_t made = DecodeRecording(tables, job.variation, piece.bytes, piece.windowBits, piece.boundaries.data, &state,
                                  piece.out.data);
    const size_t skip = piece.windowBits / 8;
    made += DecodePiece(tables, job.variation, piece.bytes + skip, piece.n - skip, &state, piece.out.data + made);
    piece.restored = made;
    piece.end = state;
}

void SplitBlock(Block* block, int threads)
{
    const EngineTuning& tuning = Tuning();
    const size_t n = block->got;
    int pieces = threads > maxPieces ? maxPieces : threads;
    while (pieces > 1 && n / static_cast<size_t>(pieces) < tuning.minPieceBytes) --pieces;
    if (n == 0) pieces = 0;
    block->pieces = pieces;
    size_t at = 0;
    for (int i = 0; i < pieces; ++i) {
        const size_t length = n / static_cast<size_t>(pieces) + (static_cast<size_t>(i) < n % pieces ? 1 : 0);
        Piece& piece = block->piece[i];
        piece.bytes = block->input.data + at;
        piece.n = length;
        piece.windowBits = 8 * (length < tuning.joinWindowBytes ? length : tuning.joinWindowBytes);
        at += length;
    }
}

// Where the restored bytes go: at most sourceSize of them (a regular file
// is cut there anyway), counted when asked.
struct RestoreSink {
    FileHandle output;
    int64_t limit;    // bytes the output may receive; -1: no limit (stored)
    int64_t written;  // bytes the output received
    uint64_t decoded; // bytes the stream gave, beyond the limit too
    PackMethod model;
    CountTable* recount;
    uint8_t recountPrevious;
    // Coded: writes from here on hold the file's last, partial 10000-byte
    // block, and report the location of the reference's final write.
    int64_t finalFrom;
};

bool SinkFull(const RestoreSink& sink)
{
    return sink.limit >= 0 && sink.written >= sink.limit;
}

Outcome Emit(RestoreSink* sink, const uint8_t* bytes, size_t n, Site site)
{
    sink->decoded += n;
    size_t take = n;
    if (sink->limit >= 0) {
        const int64_t room = sink->limit - sink->written;
        if (room < static_cast<int64_t>(take)) take = room > 0 ? static_cast<size_t>(room) : 0;
    }
    if (take == 0) return Success;
    if (sink->recount != nullptr) CountBlock(sink->model, bytes, take, *sink->recount, sink->recountPrevious);
    if (sink->limit >= 0) site = sink->written >= sink->finalFrom ? siteUnpackFinalPart : siteUnpackFullBlock;
    if (sink->output.fd >= 0) {
        if (Outcome o = Check(WriteBytes(sink->output, bytes, take), site); o.code != 0) return o;
    }
    sink->written += static_cast<int64_t>(take);
    return Success;
}

void AddToAll(uint8_t* bytes, size_t n, uint8_t offset)
{
    if (offset == 0) return;
    for (size_t k = 0; k < n; ++k) bytes[k] = static_cast<uint8_t>(bytes[k] + offset);
}

// Joins the true walk to every piece of a decoded block in turn and writes
// what it restores.
Outcome FinishBlock(Block& block, bool variation, WalkState* walk, RestoreSink* sink, Site site)
{
    for (int i = 0; i < block.pieces && !SinkFull(*sink); ++i) {
        Piece& piece = block.piece[i];
        if (piece.failed || !Reserve(&piece.joinOut, piece.windowBits + 16)) {
            return Outcome{ErrorNodeAllocation, site};
        }
        size_t joinRestored = 0;
        size_t joinBit = 0;
        const bool joined = DecodeJoin(tables.root, variation, piece.bytes, piece.windowBits, piece.boundaries.data,
                                       walk, piece.joinOut.data, &joinRestored, &joinBit);
        if (Outcome o = Emit(sink, piece.joinOut.data, joinRestored, site); o.code != 0) return o;
        if (joined) {
            const size_t first = CodesStartedBefore(piece.boundaries.data, joinBit);
            uint8_t* kept = piece.out.data + first;
            const size_t keptCount = piece.restored - first;
            if (variation) {
                // The guessed walk restored from previous 0: from the join on
                // its bytes are off by one constant.
                const uint8_t guessedBefore = first == 0 ? 0 : piece.out.data[first - 1];
                const auto offset = static_cast<uint8_t>(walk->previous - guessedBefore);
                AddToAll(kept, keptCount, offset);
                walk->previous = static_cast<uint8_t>(piece.end.previous + offset);
            }
            walk->node = piece.end.node;
            if (Outcome o = Emit(sink, kept, keptCount, site); o.code != 0) return o;
        } else {
            // No join within the window: the true walk decodes the rest.
            const size_t skip = piece.windowBits / 8;
            const size_t made =
                DecodePiece(tables, variation, piece.bytes + skip, piece.n - skip, walk, piece.out.data);
            if (Outcome o = Emit(sink, piece.out.data, made, site); o.code != 0) return o;
        }
    }
    return Success;
}

// A lone leaf codes its symbol with no bits: the whole file comes from it.
Outcome RestoreLoneSymbol(uint8_t symbol, bool variation, RestoreSink* sink)
{
    // 65536 is a multiple of 256, the period of a Variation run.
    constexpr size_t runBytes = 65536;
    uint8_t run[runBytes];
    uint8_t previous = 0;
    for (size_t k = 0; k < runBytes; ++k) {
        run[k] = variation ? (previous = static_cast<uint8_t>(previous - symbol)) : symbol;
    }
    while (!SinkFull(*sink)) {
        const int64_t left = sink->limit - sink->written;
        const size_t n = left < static_cast<int64_t>(runBytes) ? static_cast<size_t>(left) : runBytes;
        if (Outcome o = Emit(sink, run, n, siteUnpackFullBlock); o.code != 0) return o;
    }
    return Success;
}

// The Outcome of decoding block on the main thread: with one thread, a lone
// leaf, or nothing left to decode.
Outcome DecodeInline(Block& block, bool variation, bool firstBlock, WalkState* walk, RestoreSink* sink)
{
    const Site site = block.atEnd ? siteUnpackFinalPart : siteUnpackFullBlock;
    if (root == nullptr || SinkFull(*sink)) return Success;
    if (root->zeroChild == nullptr) {
        return firstBlock ? RestoreLoneSymbol(root->symbol, variation, sink) : Success;
    }
    Piece& whole = block.piece[0];
    if (!Reserve(&whole.out, DecodeRoom(block.got))) return Outcome{ErrorNodeAllocation, site};
    const size_t made = DecodePiece(tables, variation, block.input.data, block.got, walk, whole.out.data);
    return Emit(sink, whole.out.data, made, site);
}

Outcome DecodeStream(FileHandle archive, const ArchiveHeader& header, ProgressCursor* cursor, RestoreSink* sink)
{
    const bool variation = header.method == Variation;
    int64_t archiveSize = 0;
    if (Outcome o = Check(FileSize(archive, &archiveSize), siteUnpackArchiveSize); o.code != 0) return o;
    const int threads = ThreadsFor(archiveSize);
    // One thread decodes in place of the join machinery, so it can take a
    // larger block within the same memory.
    const size_t blockBytes = Tuning().unpackBlockBytes * (threads == 1 ? 4 : static_cast<size_t>(threads));
    for (Block& block : blocks) {
        if (!Reserve(&block.input, blockBytes)) return Outcome{ErrorNodeAllocation, siteUnpackReadBlock};
    }
    const bool walkable = root != nullptr && root->zeroChild != nullptr;
    if (walkable) BuildDecodeTables(root, &tables);
    WalkState walk{root, 0};
    DecodeJob jobs[2] = {{nullptr, variation}, {nullptr, variation}};

    int current = 0;
    Outcome failure = Success;
    bool reading = true;
    bool running = false; // the workers decode the block before `current`
    bool firstBlock = true;
    // Block `current` is read and handed to the workers; meanwhile the block
    // before it is joined and written. Blocks that need no workers are
    // decoded here, after the one before them.
    while (reading || running) {
        Block& next = blocks[current];
        Block& last = blocks[1 - current];
        bool haveNext = false;
        if (reading && failure.code == 0) {
            failure = ReadLarge(archive, next.input.data, blockBytes, &next.got, &next.atEnd, cursor,
                                siteUnpackReadBlock);
            haveNext = failure.code == 0;
            reading = haveNext && !next.atEnd;
        }
        if (running) WaitJob();
        const bool parallel = haveNext && walkable && threads > 1 && !SinkFull(*sink);
        if (parallel) {
            SplitBlock(&next, threads);
            jobs[current].block = &next;
            StartJob(DecodeTask, &jobs[current], next.pieces);
        }
        if (running && failure.code == 0) {
            const Site site = last.atEnd ? siteUnpackFinalPart : siteUnpackFullBlock;
            failure = FinishBlock(last, variation, &walk, sink, site);
            if (failure.code == 0) failure = Advance(cursor, static_cast<int64_t>(last.got), last.atEnd);
        }
        if (haveNext && !parallel && failure.code == 0) {
            failure = DecodeInline(next, variation, firstBlock, &walk, sink);
            if (failure.code == 0) failure = Advance(cursor, static_cast<int64_t>(next.got), next.atEnd);
        }
        firstBlock = firstBlock && !haveNext;
        running = parallel;
        current = 1 - current;
        if (failure.code != 0) reading = false;
    }
    return failure;
}

Outcome CopyStored(FileHandle archive, ProgressCursor* cursor, RestoreSink* sink)
{
    Block& block = blocks[0];
    const size_t blockBytes = Tuning().packBlockBytes;
    if (!Reserve(&block.input, blockBytes)) return Outcome{ErrorNodeAllocation, siteUnpackReadBlock};
    bool atEnd = false;
    while (!atEnd) {
        Outcome o = ReadLarge(archive, block.input.data, blockBytes, &block.got, &atEnd, cursor, siteUnpackReadBlock);
        if (o.code == 0) o = Emit(sink, block.input.data, block.got, siteUnpackStoreBlock);
        if (o.code == 0) o = Advance(cursor, static_cast<int64_t>(block.got), atEnd);
        if (o.code != 0) return o;
    }
    return Success;
}

} // namespace

Outcome ReadArchiveHead(FileHandle archive, ArchiveHeader* header)
{
    uint8_t head[headSize];
    if (Outcome o = Check(ReadExact(archive, head, headSize), siteUnpackReadHead); o.code != 0) return o;
    DecodeHead(head, *header);
    return Success;
}

Outcome ReadCountsAndSize(FileHandle archive, ArchiveHeader* header)
{
    uint8_t countsAndSize[countsAndSizeSize];
    if (Outcome o = Check(ReadExact(archive, countsAndSize, countsAndSizeSize), siteUnpackReadCounts); o.code != 0) {
        return o;
    }
    DecodeCountsAndSize(countsAndSize, *header);
    return Success;
}

Outcome RestoreArchiveData(FileHandle archive, FileHandle output, const ArchiveHeader& header,
                           int64_t headBytes, Progress progress, RestoreResult* result, CountTable* recount)
{
    const auto method = static_cast<PackMethod>(header.method);
    const bool coded = method != NonCompression;
    ProgressCursor cursor{progress, headBytes, 0, 0};
    if (recount != nullptr) recount->fill(0);
    // Without a tree nothing can be restored: the file stays empty rather
    // than becoming sourceSize zero bytes; a negative size keeps it empty.
    const int64_t kept = (!coded || header.sourceSize < 0 || root == nullptr) ? 0 : header.sourceSize;
    RestoreSink sink{output, coded ? kept : -1, 0, 0, coded ? method : Normal, recount, 0, kept - kept % 10000};
    bool regular = true;
    if (coded && output.fd >= 0) {
        if (Outcome o = Check(IsRegularFile(output, &regular), siteUnpackDestinationKind); o.code != 0) return o;
    }
    Outcome o = coded ? DecodeStream(archive, header, &cursor, &sink) : CopyStored(archive, &cursor, &sink);
    if (o.code != 0) return o;
    result->dataBytes = cursor.consumed;
    result->damaged =
        coded && (header.sourceSize < 0 || sink.decoded < static_cast<uint64_t>(header.sourceSize));
    if (coded && output.fd >= 0) {
        if (regular) {
            // Lengthened with zeros when the stream ran out.
            if (Outcome p = Check(SetPosition(output, kept), siteUnpackSetLength); p.code != 0) return p;
            if (Outcome p = Check(FixLength(output), siteUnpackFixLength); p.code != 0) return p;
        } else {
            // A pipe or a device cannot be lengthened: it gets the zeros.
            static const uint8_t zeros[65536] = {};
            while (sink.written < kept) {
                const int64_t left = kept - sink.written;
                const size_t n = left < static_cast<int64_t>(sizeof zeros) ? static_cast<size_t>(left) : sizeof zeros;
                if (Outcome p = Check(WriteBytes(output, zeros, n), siteUnpackZeroFill); p.code != 0) return p;
                sink.written += static_cast<int64_t>(n);
            }
        }
    }
    result->restored = coded ? kept : sink.written;
    return Success;
}
