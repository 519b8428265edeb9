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
#include "platform/read_at.h"

namespace {

constexpr int maxPieces = 256;

struct Piece {
    int64_t offset;  // where the piece starts in the archive
    size_t wanted;   // bytes asked for
    ByteBuffer slot; // the piece's coded bytes, read by its worker
    int readCode;
    const uint8_t* bytes;
    size_t n;
    size_t windowBits; // the recorded part at its start
    ByteBuffer out;    // restored bytes of the guessed walk (Variation: from previous 0)
    size_t restored;
    ByteBuffer boundaries;
    WalkState end;      // the guessed walk's state after the piece
    ByteBuffer joinOut; // what the true walk restores on its way to the join
    bool failed;        // no memory
};

// Module storage, zero at start; without initialisers it stays untouched
// (no page faults) until a run uses it.
struct Block {
    ByteBuffer input; // one thread: the whole block, read in one go
    size_t got;
    bool atEnd;
    int readCode;
    int pieces;
    Piece piece[maxPieces];
};

Block blocks[2];
DecodeTables tables;

struct DecodeJob {
    Block* block;
    bool variation;
    FileHandle archive;
    bool decode; // false once the stored size is restored: only read
};

void DecodeTask(void* context, int task)
{
    const DecodeJob& job = *static_cast<DecodeJob*>(context);
    Piece& piece = job.block->piece[task];
    piece.n = 0;
    piece.restored = 0;
    piece.failed = !Reserve(&piece.slot, piece.wanted);
    if (piece.failed) return;
    piece.bytes = piece.slot.data;
    piece.readCode = ReadAt(job.archive, piece.slot.data, piece.wanted, piece.offset, &piece.n);
    if (piece.readCode != 0 || !job.decode) return;
    const size_t window = Tuning().joinWindowBytes;
    piece.windowBits = 8 * (piece.n < window ? piece.n : window);
    piece.failed =
        !Reserve(&piece.out, DecodeRoom(piece.n)) || !Reserve(&piece.boundaries, piece.windowBits / 8 + 8);
    if (piece.failed) return;
    WalkState state{};
    size_t made = DecodeRecording(tables, job.variation, piece.bytes, piece.windowBits, piece.boundaries.data,
                                  &state, piece.out.data);
    const size_t skip = piece.windowBits / 8;
    made +=
        DecodePiece(tables, job.variation, piece.bytes + skip, piece.n - skip, &state, piece.out.data + made);
    piece.restored = made;
    piece.end = state;
}

// Lays out a block of threads pieces of pieceBytes each from offset on.
void PlanBlock(Block* block, int threads, size_t pieceBytes, int64_t offset)
{
    block->pieces = threads > maxPieces ? maxPieces : threads;
    for (int i = 0; i < block->pieces; ++i) {
        Piece& piece = block->piece[i];
        piece.offset = offset + static_cast<int64_t>(i) * static_cast<int64_t>(pieceBytes);
        piece.wanted = pieceBytes;
    }
}

// What arrived of a block: its pieces up to the first short one or the
// first failed read.
void GatherBlock(Block* block)
{
    block->got = 0;
    block->atEnd = false;
    block->readCode = 0;
    int used = 0;
    for (int i = 0; i < block->pieces && !block->atEnd; ++i) {
        Piece& piece = block->piece[i];
        if (piece.failed) {
            block->readCode = ErrorNodeAllocation;
            block->atEnd = true;
            break;
        }
        if (piece.readCode != 0) {
            block->readCode = piece.readCode;
            block->atEnd = true;
            break;
        }
        block->got += piece.n;
        if (piece.n > 0) used = i + 1;
        if (piece.n < piece.wanted) block->atEnd = true;
    }
    block->pieces = used;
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
    // Coded: decoding goes on past the limit to here, the end of the
    // 10000-byte block that holds the limit's last byte, so that it is known
    // whether the stream fills that block.
    uint64_t stopAt;
    // Coded: the bytes of a 10000-byte block not yet complete, held back so
    // that a failure of their write reports the location of the reference's
    // write: a full block (0020) or the last, partial one (0021).
    uint8_t held[10000];
    size_t heldCount;
};

bool SinkFull(const RestoreSink& sink)
{
    if (sink.limit < 0) return false;
    return sink.decoded >= sink.stopAt;
}

Outcome FlushHeld(RestoreSink* sink);

// Gives n restored bytes to the sink: a stored archive's are written at once,
// a coded one's up to the limit, in whole 10000-byte blocks.
Outcome Emit(RestoreSink* sink, const uint8_t* bytes, size_t n)
{
    const uint64_t before = sink->decoded;
    sink->decoded += n;
    if (sink->limit < 0) {
        if (sink->output.fd >= 0) {
            if (Outcome o = Check(WriteBytes(sink->output, bytes, n), siteUnpackStoreBlock); o.code != 0)
                return o;
        }
        sink->written += static_cast<int64_t>(n);
        return Success;
    }
    // The bytes kept are those below the limit.
    const uint64_t limit = static_cast<uint64_t>(sink->limit);
    size_t take = before >= limit ? 0 : static_cast<size_t>(limit - before < n ? limit - before : n);
    if (take > 0 && sink->recount != nullptr) {
        CountBlock(sink->model, bytes, take, *sink->recount, sink->recountPrevious);
    }
    // Whole 10000-byte blocks go out at once; the rest waits in held.
    while (take > 0) {
        const size_t room = sizeof sink->held - sink->heldCount;
        if (sink->heldCount == 0 && take >= sizeof sink->held) {
            const size_t whole = take / sizeof sink->held * sizeof sink->held;
            if (sink->output.fd >= 0) {
                if (Outcome o = Check(WriteBytes(sink->output, bytes, whole), siteUnpackFullBlock);
                    o.code != 0) {
                    return o;
                }
            }
            sink->written += static_cast<int64_t>(whole);
            bytes += whole;
            take -= whole;
            continue;
        }
        const size_t part = take < room ? take : room;
        std::memcpy(sink->held + sink->heldCount, bytes, part);
        sink->heldCount += part;
        bytes += part;
        take -= part;
        if (sink->heldCount == sizeof sink->held) {
            if (sink->output.fd >= 0) {
                if (Outcome o =
                        Check(WriteBytes(sink->output, sink->held, sink->heldCount), siteUnpackFullBlock);
                    o.code != 0) {
                    return o;
                }
            }
            sink->written += static_cast<int64_t>(sink->heldCount);
            sink->heldCount = 0;
        }
    }
    // The stream filled the stored size's block: its bytes go out now, as
    // the reference writes a block the moment it is full.
    if (SinkFull(*sink)) return FlushHeld(sink);
    return Success;
}

void AddToAll(uint8_t* bytes, size_t n, uint8_t offset)
{
    if (offset == 0) return;
    for (size_t k = 0; k < n; ++k) bytes[k] = static_cast<uint8_t>(bytes[k] + offset);
}

// Writes the held bytes: a full block's when the stream went on to fill
// their block, else the last, partial block's.
Outcome FlushHeld(RestoreSink* sink)
{
    if (sink->heldCount == 0) return Success;
    const uint64_t blockEnd = static_cast<uint64_t>(sink->written) + sizeof sink->held;
    const Site site = sink->decoded >= blockEnd ? siteUnpackFullBlock : siteUnpackFinalPart;
    if (sink->output.fd >= 0) {
        if (Outcome o = Check(WriteBytes(sink->output, sink->held, sink->heldCount), site); o.code != 0)
            return o;
    }
    sink->written += static_cast<int64_t>(sink->heldCount);
    sink->heldCount = 0;
    return Success;
}

Outcome FinishBlock(Block& block, bool variation, WalkState* walk, RestoreSink* sink)
{
    for (int i = 0; i < block.pieces && !SinkFull(*sink); ++i) {
        Piece& piece = block.piece[i];
        if (piece.failed || !Reserve(&piece.joinOut, piece.windowBits + 16)) {
            return Outcome{ErrorNodeAllocation, siteUnpackFullBlock};
        }
        size_t joinRestored = 0;
        size_t joinBit = 0;
        const bool joined =
            DecodeJoin(tables.root, variation, piece.bytes, piece.windowBits, piece.boundaries.data, walk,
                       piece.joinOut.data, &joinRestored, &joinBit);
        if (Outcome o = Emit(sink, piece.joinOut.data, joinRestored); o.code != 0) return o;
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
            if (Outcome o = Emit(sink, kept, keptCount); o.code != 0) return o;
        } else {
            // No join within the window: the true walk decodes the rest.
            const size_t skip = piece.windowBits / 8;
            const size_t made =
                DecodePiece(tables, variation, piece.bytes + skip, piece.n - skip, walk, piece.out.data);
            if (Outcome o = Emit(sink, piece.out.data, made); o.code != 0) return o;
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
        const int64_t left = static_cast<int64_t>(sink->stopAt - sink->decoded);
        const size_t n = left < static_cast<int64_t>(runBytes) ? static_cast<size_t>(left) : runBytes;
        if (Outcome o = Emit(sink, run, n); o.code != 0) return o;
    }
    return Success;
}

// The Outcome of decoding block on the main thread: with one thread, a lone
// leaf, or nothing left to decode.
Outcome DecodeInline(Block& block, bool variation, bool firstBlock, WalkState* walk, RestoreSink* sink)
{
    if (root == nullptr || SinkFull(*sink)) return Success;
    if (root->zeroChild == nullptr) {
        return firstBlock ? RestoreLoneSymbol(root->symbol, variation, sink) : Success;
    }
    Piece& whole = block.piece[0];
    if (!Reserve(&whole.out, DecodeRoom(block.got))) return Outcome{ErrorNodeAllocation, siteUnpackFullBlock};
    const size_t made = DecodePiece(tables, variation, block.input.data, block.got, walk, whole.out.data);
    return Emit(sink, whole.out.data, made);
}

// One thread: each block is read here and decoded with the true walk.
Outcome DecodeAlone(FileHandle archive, bool variation, WalkState* walk, ProgressCursor* cursor,
                    RestoreSink* sink)
{
    Block& block = blocks[0];
    const size_t blockBytes = 4 * Tuning().unpackBlockBytes;
    if (!Reserve(&block.input, blockBytes)) return Outcome{ErrorNodeAllocation, siteUnpackReadBlock};
    bool firstBlock = true;
    do {
        Outcome o = ReadLarge(archive, block.input.data, blockBytes, &block.got, &block.atEnd, cursor,
                              siteUnpackReadBlock);
        if (o.code == 0) o = DecodeInline(block, variation, firstBlock, walk, sink);
        if (o.code == 0) o = Advance(cursor, static_cast<int64_t>(block.got), block.atEnd);
        if (o.code != 0) return o;
        firstBlock = false;
    } while (!block.atEnd);
    return Success;
}

Outcome DecodeStream(FileHandle archive, const ArchiveHeader& header, ProgressCursor* cursor,
                     RestoreSink* sink)
{
    const bool variation = header.method == Variation;
    int64_t archiveSize = 0;
    if (Outcome o = Check(FileSize(archive, &archiveSize), siteUnpackArchiveSize); o.code != 0) return o;
    const bool walkable = root != nullptr && root->zeroChild != nullptr;
    if (walkable) BuildDecodeTables(root, &tables);
    WalkState walk{root, 0};
    // Without inner nodes nothing is decoded: one thread reads for the gauge.
    const int threads = walkable ? ThreadsFor(archiveSize) : ThreadsFor(0);
    if (threads == 1) return DecodeAlone(archive, variation, &walk, cursor, sink);

    const size_t pieceBytes = Tuning().unpackBlockBytes;
    DecodeJob jobs[2];
    int64_t offset = cursor->headBytes;
    int current = 0;
    auto startBlock = [&]() -> Block* {
        Block& next = blocks[current];
        PlanBlock(&next, threads, pieceBytes, offset);
        offset += static_cast<int64_t>(pieceBytes) * next.pieces;
        jobs[current] = DecodeJob{&next, variation, archive, !SinkFull(*sink)};
        StartJob(DecodeTask, &jobs[current], next.pieces);
        current = 1 - current;
        return &next;
    };
    // The workers read and decode one block while the block before it is
    // joined and written here. The next block is started before the last one
    // is known to end the archive: a block past the end reads nothing.
    Outcome failure = Success;
    Block* running = startBlock();
    while (running != nullptr) {
        WaitJob();
        Block& done = *running;
        running = nullptr;
        GatherBlock(&done);
        if (done.readCode != 0) {
            failure = Outcome{done.readCode, siteUnpackReadBlock};
            break;
        }
        if (!done.atEnd) running = startBlock();
        failure = QuerySize(archive, cursor);
        if (failure.code == 0) failure = FinishBlock(done, variation, &walk, sink);
        if (failure.code == 0) failure = Advance(cursor, static_cast<int64_t>(done.got), done.atEnd);
        if (failure.code != 0) {
            if (running != nullptr) WaitJob();
            break;
        }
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
        Outcome o =
            ReadLarge(archive, block.input.data, blockBytes, &block.got, &atEnd, cursor, siteUnpackReadBlock);
        if (o.code == 0) o = Emit(sink, block.input.data, block.got);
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
    if (Outcome o = Check(ReadExact(archive, countsAndSize, countsAndSizeSize), siteUnpackReadCounts);
        o.code != 0) {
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
    static RestoreSink sink;
    sink.output = output;
    sink.limit = coded ? kept : -1;
    sink.written = 0;
    sink.decoded = 0;
    sink.model = coded ? method : Normal;
    sink.recount = recount;
    sink.recountPrevious = 0;
    sink.heldCount = 0;
    // A lone leaf restores exactly the stored size, as the reference does;
    // a stream decodes on to the end of the limit's 10000-byte block.
    const bool lone = root != nullptr && root->zeroChild == nullptr;
    sink.stopAt = static_cast<uint64_t>(kept);
    if (!lone && kept % 10000 != 0) sink.stopAt = static_cast<uint64_t>(kept - kept % 10000 + 10000);
    bool regular = true;
    if (coded && output.fd >= 0) {
        if (Outcome o = Check(IsRegularFile(output, &regular), siteUnpackDestinationKind); o.code != 0) {
            return o;
        }
    }
    if (progress.start != nullptr) {
        if (Outcome o = progress.start(progress.context); o.code != 0) return o;
    }
    Outcome o = coded ? DecodeStream(archive, header, &cursor, &sink) : CopyStored(archive, &cursor, &sink);
    if (o.code == 0) o = FlushHeld(&sink);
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
                const size_t n =
                    left < static_cast<int64_t>(sizeof zeros) ? static_cast<size_t>(left) : sizeof zeros;
                if (Outcome p = Check(WriteBytes(output, zeros, n), siteUnpackZeroFill); p.code != 0)
                    return p;
                sink.written += static_cast<int64_t>(n);
            }
        }
    }
    result->restored = coded ? kept : sink.written;
    return Success;
}
