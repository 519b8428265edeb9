// The engine that packs and restores archives: large blocks, one counting
// pass for both models, and every core the context allows. The library's
// public calls (lib/) and the dialogue's packer and unpacker drive it; it
// writes the very same archive and restored bytes whatever the number of
// threads.
//
// All of its state is in the caller's context (vx_context); every step
// returns a vx_status with the errno the failing thread saw. It writes its
// output only through the output record below, from the first byte to the
// last, and never moves, cuts or lengthens anything.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/archive_header.h"
#include "huffman/code_tree.h"
#include "huffman/symbol_counts.h"
#include "huffman/symbol_tally.h"
#include "vexlan.h"

constexpr vx_status statusOk{VX_OK, 0};

inline vx_status Failed(int code, int sysErrno = 0)
{
    return vx_status{code, sysErrno};
}

// Where the engine reads: bytes in memory, or a descriptor read with pread
// from start on (streamed: read with read, which only restoring allows).
struct EngineInput {
    int fd;
    const uint8_t* memory;
    int64_t start; // the first byte's offset in the descriptor (memory: 0)
    int64_t size;  // bytes from start to the end; -1 when not known (streamed)
    bool streamed;
};

// Where the engine writes: every byte once, in order. write returns a
// failure to stop the step, which then returns that status. end, when not
// null, is called once when a restore's output is complete (before the
// progress of the block that completed it), with the bytes the stream
// decoded, which may exceed what was written.
// One of several byte runs written at once.
struct EnginePart {
    const uint8_t* bytes;
    size_t n;
};

struct EngineOutput {
    vx_status (*write)(void* context, const uint8_t* bytes, size_t n);
    vx_status (*end)(void* context, uint64_t decoded);
    void* context;
    // Optional: writes count runs one behind the other as one write, and
    // sets *written to the bytes written, also on failure. A restore then
    // leaves a block of pieces in one call: a write per call costs far
    // more than its bytes on a file. Null: each run through write.
    vx_status (*writeParts)(void* context, const EnginePart* parts, int count, size_t* written);
};

// The most runs one writeParts call gives.
constexpr int mostEngineParts = 2 * 256 + 8;

// The bytes an output writes a call, at most (but a larger run whole): far
// fewer calls than one a run, and still no larger page-cache pieces than
// the system keeps at hand: after other programs had written and freed a few
// hundred megabytes, calls of several megabytes were at times eight times
// slower.
constexpr size_t writeCallBytes = 1 << 20;

// How many of runs[0..count) go out in one call: as many as stay within
// writeCallBytes, at least one, at most most; *bytes receives their bytes.
// Run is any record with a byte count n.
template <typename Run>
int RunsForCall(const Run* runs, int count, int most, size_t* bytes)
{
    int n = 0;
    *bytes = 0;
    for (; n < count && n < most && (n == 0 || *bytes + runs[n].n <= writeCallBytes); ++n)
        *bytes += runs[n].n;
    return n;
}

// Progress of a step, each hook optional: start once before the first block
// is read; arrived after each large block was read and before its output is
// written; advanced after its output, with the input bytes consumed so far
// (an archive's head not counted) and whether the input ended with it. A
// failed status stops the step, which returns it.
struct EngineProgress {
    vx_status (*start)(void* context);
    vx_status (*arrived)(void* context);
    vx_status (*advanced)(void* context, int64_t consumed, bool atEnd);
    void* context;
};

// Block sizes, for tests and benchmarks that want many blocks, pieces and
// joins from small inputs. Zeros restore the defaults.
struct EngineTuning {
    size_t packBlockBytes;   // source bytes per chunk, one chunk a thread
    size_t unpackBlockBytes; // archive bytes per piece, one piece a thread
    size_t parallelFrom;     // inputs below this many bytes use one thread
    size_t joinWindowBytes;  // how far a piece's recorded code boundaries reach
};
void SetEngineTuning(vx_context* context, const EngineTuning& tuning);

// ---- packing ----

struct SourceMeasure {
    int64_t counted; // bytes counted
    CountTable normalCounts;
    CountTable variationCounts;
};

// One pass from the source's first byte counting both models, keeping a
// fingerprint of every chunk for the coding pass.
vx_status MeasureSource(vx_context* context, const EngineInput& source, SourceMeasure* measure);

// Builds the tree of counts in the context and writes the code of every
// symbol with a positive count into *codes (others 0); returns the coded
// size in bits.
int64_t CodesFor(vx_context* context, const CountTable& counts, CodeTable* codes);

// The method for a source of sourceSize bytes whose codes take normalBits and
// variationBits under the two models. A coded archive is chosen only when its
// estimate (bits div 8 + 1284) is below the size; a tie goes to Normal.
// Sources of 2^31 bytes or more are always stored: the coded archive's counts
// and size field are signed 32-bit.
PackMethod ChooseMethod(int64_t sourceSize, int64_t normalBits, int64_t variationBits);

// The head's bytes (6, or 1034 for a coded method) into out; returns how many.
size_t EncodeArchiveHead(const ArchiveHeader& header, uint8_t out[codedHeadSize]);

// Codes (or, for NonCompression, copies) the whole source, measured just
// before by MeasureSource on the same context, into output behind the head;
// a coded stream ends with its final byte. The coding pass fingerprints
// what it reads and checks its sizes and the byte before each chunk: when
// that differs from what was measured, or the counting pass itself saw the
// source change (coded methods), the step stops with VX_ERROR_CHANGED before
// the block that shows it is written.
vx_status WriteArchiveData(vx_context* context, const EngineInput& source, const EngineOutput& output,
                           const ArchiveHeader& header, int64_t sourceSize, const CodeTable& codes,
                           const EngineProgress& progress);

// ---- unpacking ----

struct RestoreResult {
    uint64_t decoded;  // bytes the stream decoded to (stored: copied)
    uint64_t written;  // bytes the output received
    int64_t dataBytes; // archive bytes behind the head
    bool damaged;      // coded: the stream ran out before sourceSize bytes, or sourceSize < 0
    int lastByte;      // the archive's last byte, -1 when it has none behind the head
};

// Restores the data part of the archive (source.start is its first byte)
// into output. A coded archive gives at most sourceSize bytes, decoded with
// the tree of header.counts; decoding goes on to decodeTo bytes (at least
// the bytes kept) without writing them, when the caller wants to know
// whether the stream reaches that far. A stored one gives everything behind
// its head. tally, when not null, receives the tally (TallyBlock) under the
// archive's model of the bytes written.
vx_status RestoreArchiveData(vx_context* context, const EngineInput& source, const EngineOutput& output,
                             const ArchiveHeader& header, uint64_t decodeTo, const EngineProgress& progress,
                             RestoreResult* result, SymbolTally* tally);
