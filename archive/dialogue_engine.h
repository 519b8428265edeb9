// The dialogue's packer and unpacker over the library's engine, with the
// dialogue's own rules: one engine context for the run, the gauge redrawn
// after every 10000 bytes from the position the plain passes would read and
// the file's size asked after every large block, and every failure ended
// with the fatal report at the call site that the plain passes, writing
// 10000-byte blocks, would have failed at.
#pragma once

#include <cstdint>

#include "archive/archive_header.h"
#include "archive/engine.h"
#include "platform/files.h"

// The counting pass of both models from the source's first byte. Its file
// operations are not tested, as the counting passes' are not: a failure is
// noted (NoteError) and ends the reading.
void MeasureForDialogue(FileHandle source, SourceMeasure* measure);

// Codes (or copies) the source behind the head already written, with the
// gauge; fatal on any failure. A source that changed since it was measured
// leaves an empty archive (a regular file is cut to length 0) and ends the
// run with code 154.
void PackForDialogue(FileHandle source, FileHandle output, const ArchiveHeader& header, int64_t sourceSize,
                     const CodeTable& codes);

// Restores the data part of the archive (its head of headBytes read) into
// output, with the gauge, and gives a coded archive's output exactly
// sourceSize bytes: a regular file is cut or lengthened with zeros there,
// another output gets the zeros written. Fatal on any failure. Sets
// *damaged when the stream ran out before sourceSize bytes (or the size is
// negative).
void UnpackForDialogue(FileHandle archive, FileHandle output, const ArchiveHeader& header, int64_t headBytes,
                       bool* damaged);

// For tests and the fuzz targets: the engine context the dialogue uses,
// created on first use (fatal 203 when memory runs out).
vx_context* DialogueContext();

// For tests and benchmarks: the dialogue's threads (0: as many as the CPU
// affinity allows) and block sizes (zeros: the defaults).
void SetEngineThreads(int threads);
void SetEngineTuning(const EngineTuning& tuning);
