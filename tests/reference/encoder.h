// The reference coding pass of the packer: symbols to codes, codes to bits, bits to
// OutBuffer. Between blocks the byte OutBuffer[outPos] holds bitCount bits
// not yet complete, in its low bits. A full OutBuffer is written to the
// destination at the moment its last byte is complete.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/archive_header.h"
#include "huffman/symbol_counts.h"
#include "platform/files.h"

// Bits already held by OutBuffer[outPos], 0 to 7.
extern uint8_t bitCount;

// Resets the coder: no bits pending, outPos 0, previousByte 0. codeTable must
// hold the pass's codes already and keep them until the pass ends.
void StartEncoding();

// Codes n source bytes with codeTable under model (Normal or Variation), one
// bit at a time: the definition of the coded stream. Every code length must
// be at most 64 (true for any source under 2 GiB).
void EncodeBlockPlain(PackMethod model, const uint8_t* bytes, size_t n, FileHandle destination);

// Completes the pending byte with zero bits and writes OutBuffer up to and
// including it: the final byte is always written, 0x00 when no bit is pending.
void FinishEncoding(FileHandle destination);
