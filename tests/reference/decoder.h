// The reference decoding pass of the unpacker: bits to symbols by walking the code
// tree, symbols to restored bytes in OutBuffer. The walk's node is carried
// from byte to byte and block to block, so a code may straddle both; every
// bit of every coded byte is decoded, padding included. OutBuffer is written
// to the destination whenever it is full.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/archive_header.h"
#include "huffman/code_tree.h"
#include "huffman/symbol_counts.h"
#include "platform/files.h"

// Restored symbols so far, padding included (not cut at the source size).
extern uint64_t restoredCount;

// Starts a walk at root (which may be null or a lone leaf): outPos 0,
// previousByte 0, nothing restored.
void StartDecoding();

// Decodes n coded bytes under model, one bit and one branch at a time: the
// definition of decoding. A null root decodes nothing; a root that is a leaf
// consumes no bits (see RestoreLoneSymbol).
void DecodeBlockPlain(PackMethod model, const uint8_t* bytes, size_t n, FileHandle destination);

// A tree whose root is a leaf codes its symbol with no bits: restores count
// bytes from it under model.
void RestoreLoneSymbol(PackMethod model, int64_t count, FileHandle destination);

// For a destination whose length cannot be fixed afterwards (a pipe, a
// device): it receives at most limit restored bytes, and FinishDecoding adds
// zero bytes up to limit, so it gets exactly what a regular file would keep.
// Call after StartDecoding.
void LimitRestoredBytes(int64_t limit);

// Writes the restored bytes still in OutBuffer (and, with a limit, the zero
// bytes that complete it).
void FinishDecoding(FileHandle destination);
