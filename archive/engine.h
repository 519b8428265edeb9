// The engine that packs and restores archives: large blocks, one counting
// pass for both models, and every core the process may use. The dialogue and
// the command line both drive it; the reference passes (archive/reference.h)
// are its definition, and it writes the very same archive and restored bytes
// whatever the number of threads.
//
// Every step returns an Outcome instead of ending the process, so that each
// caller decides what a failure means: the dialogue's fatal report, or the
// command line's message. No step returns while its threads still run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/archive_header.h"
#include "huffman/symbol_counts.h"
#include "platform/fatal.h"
#include "platform/files.h"

// The result of a step: code 0, or the runtime error code and the call site
// that failed.
struct Outcome {
    int code;
    Site site;
};
constexpr Outcome Success{0, 0};

// The dialogue's test of a step: a failure is fatal at its site.
inline void Must(const Outcome& outcome)
{
    Must(outcome.code, outcome.site);
}

// Called after every 10000 bytes of input consumed and after the last, short
// or empty, block: as often as the reference passes draw the gauge, with the
// position (bytes of the input file consumed, an archive's head included)
// that each of those draws saw. size is the input's size from the size query
// made once per large read. A failed Outcome stops the step, which returns it.
// flush, when not null, is called after the calls of each large block, so a
// hook may gather its output and write it once per block. start, when not
// null, is called once before the first block is read, after the step's own
// checks of its output: where the reference starts its gauge.
struct Progress {
    Outcome (*hook)(void* context, int64_t position, int64_t size);
    void* context;
    Outcome (*flush)(void* context);
    Outcome (*start)(void* context);
};

// Threads the engine may use: 0 means as many as the process may run on (its
// CPU affinity). Inputs below about 1 MB always use one.
void SetEngineThreads(int threads);

// Block sizes, for tests and benchmarks that want many blocks, pieces and
// joins from small inputs. Zeros restore the defaults.
struct EngineTuning {
    size_t packBlockBytes;   // source bytes per large read, per thread
    size_t unpackBlockBytes; // archive bytes per large read, per thread
    size_t parallelFrom;     // inputs below this many bytes use one thread
    size_t joinWindowBytes;  // how far a piece's recorded code boundaries reach
};
void SetEngineTuning(const EngineTuning& tuning);

// ---- packing ----

struct SourceMeasure {
    int64_t counted; // bytes counted
    CountTable normalCounts;
    CountTable variationCounts;
};

// One pass from the source's first byte counting both models. Its file
// operations are not tested, like the counting passes': a failure is noted
// (NoteError) and ends the reading.
void MeasureSource(FileHandle source, SourceMeasure* measure);

// Builds the tree of counts (root) and writes the code of every symbol with a
// positive count into *codes; returns the coded size in bits.
int64_t CodesFor(const CountTable& counts, CodeTable* codes);

// Writes the head: 6 bytes, or 1034 for a coded method.
Outcome WriteArchiveHead(FileHandle output, const ArchiveHeader& header);

// Codes (or, for NonCompression, copies) the whole source from its current
// position, its first byte, into output behind the head; a coded stream ends
// with its final byte. Progress positions are source bytes. The coding pass
// counts what it codes: when that differs from header.counts or
// header.sourceSize (the source changed since it was measured), output is
// cut to length 0 where it can be and the step fails with
// ErrorSourceChanged, so that no archive is left that restores wrong bytes.
Outcome WriteArchiveData(FileHandle source, FileHandle output, const ArchiveHeader& header,
                         const CodeTable& codes, Progress progress);

// ---- unpacking ----

// Reads the 6-byte head into header (ErrorShortRead when the file is shorter).
Outcome ReadArchiveHead(FileHandle archive, ArchiveHeader* header);

// Coded methods: reads the counts and the size (ErrorShortRead when short).
Outcome ReadCountsAndSize(FileHandle archive, ArchiveHeader* header);

struct RestoreResult {
    bool damaged;      // coded: the stream ran out before sourceSize bytes, or sourceSize < 0
    int64_t dataBytes; // archive bytes behind the head
    int64_t restored;  // bytes the output received
};

// Restores the data part into output; an output with fd < 0 receives nothing
// (for checking an archive). Coded methods decode with the tree in root, so
// BuildTree(header.counts) comes first. A coded archive gives exactly
// sourceSize bytes, zeros after a stream that ran out (a regular file is cut
// or lengthened there, other outputs get the zeros written); a stored one
// gives everything behind its head. headBytes is the head already read (6 or
// 1034), counted in progress positions. recount, when not null, receives the
// counts under the archive's model of the bytes restored.
Outcome RestoreArchiveData(FileHandle archive, FileHandle output, const ArchiveHeader& header,
                           int64_t headBytes, Progress progress, RestoreResult* result, CountTable* recount);
