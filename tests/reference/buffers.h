// The block buffers and registers that the packer and the unpacker share.
// Positions here are 0-based: outPos is the index of the byte being filled
// (packer) or of the next free byte (unpacker).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t BufferSize = 10000;

extern uint8_t InBuffer[BufferSize];
extern uint8_t OutBuffer[BufferSize];
extern size_t bytesRead; // bytes delivered by the last block read
extern size_t outPos;
extern uint8_t previousByte; // the Variation model's previous source byte
