// STAND-IN, deleted when the real archive/engine.h reaches main: the engine's
// declarations as agreed, so the command line builds and runs before then.
// CMakeLists.txt compiles it only while archive/engine.h does not exist.
#pragma once

#include <cstdint>

#include "archive/archive_header.h"
#include "huffman/count_table.h"
#include "huffman/symbol_counts.h"
#include "platform/fatal.h"
#include "platform/files.h"

// What WriteArchiveData returns when the source changed while it was coded.
constexpr int ErrorSourceChanged = 154;

// The result of an engine step: code 0, or the runtime error code and the call site that failed.
struct Outcome {
    int code;
    Site site;
};
constexpr Outcome Success{0, 0};

// Called after every 10000 bytes of input consumed and after the last (short or empty) block:
// position = bytes of the input file consumed so far (for an archive the head bytes count),
// size = the input's size from the last size query. A nonzero Outcome stops the step, which returns it.
struct Progress {
    Outcome (*hook)(void* context, int64_t position, int64_t size);
    void* context;
}; // hook may be null

// Threads the engine may use: 0 means as many as the process may run on (its CPU affinity).
// Inputs below about 1 MB always use one thread. Archives never depend on it.
void SetEngineThreads(int threads);

// Packing.
struct SourceMeasure {
    int64_t sourceSize;
    CountTable normalCounts;
    CountTable variationCounts;
};
// Size query, then one pass from the first byte counting both models. File operations untested:
// a failure is noted (NoteError, so pendingError is set) and ends the reading.
void MeasureSource(FileHandle source, SourceMeasure* measure);
// Builds the tree of counts and fills *codes (every positive-count symbol's code); returns the bit total.
int64_t CodesFor(const CountTable& counts, CodeTable* codes);
// Writes the head: 6 bytes, or 1034 for a coded method. header.signature is set by the caller
// (archiveSignature), header.method, header.counts and header.sourceSize too.
Outcome WriteArchiveHead(FileHandle output, const ArchiveHeader& header);
// Codes (or stores) the whole source from its first byte into output after the head; a coded
// archive ends with its final byte. Progress positions are source bytes. When what it codes differs
// from header.counts or header.sourceSize (the source changed meanwhile), it cuts output to length 0
// where it can and returns code ErrorSourceChanged (154).
Outcome WriteArchiveData(FileHandle source, FileHandle output, const ArchiveHeader& header,
                         const CodeTable& codes, Progress progress);

// Unpacking.
// Reads the 6-byte head into header (code 100 when the file is shorter). IsAcceptedHead (existing) tests it.
Outcome ReadArchiveHead(FileHandle archive, ArchiveHeader* header);
// Coded methods only: reads counts and sourceSize (100 when short). Then the caller calls
// BuildTree(header.counts).
Outcome ReadCountsAndSize(FileHandle archive, ArchiveHeader* header);
struct RestoreResult {
    bool damaged;      // coded: the stream ran out before sourceSize bytes, or sourceSize < 0
    int64_t dataBytes; // bytes of the archive behind its head
    int64_t restored;  // bytes written to output
};
// Restores the data part into output (fd < 0: nothing is written, for checking). Coded methods use
// the tree in root (BuildTree first). Regular outputs get exactly sourceSize bytes (zeros after a
// damaged stream); a stored archive restores everything behind its head. headBytes: the head size
// already read (6 or 1034), for progress positions. recount (may be null): filled with the counts,
// under the archive's model, of the bytes restored, for checking an archive against its own counts.
Outcome RestoreArchiveData(FileHandle archive, FileHandle output, const ArchiveHeader& header,
                           int64_t headBytes, Progress progress, RestoreResult* result, CountTable* recount);
