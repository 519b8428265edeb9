// The archive head: "VXPK", the method word, and for coded archives the 256
// counts and the source size. All numbers little-endian.
//
//   offset 0     4 bytes     signature 56 58 50 4B
//   offset 4     2 bytes     method: 0 Normal, 1 Variation, 2 NonCompression
//   offset 6     1024 bytes  counts[0..255], 4 bytes each   (coded only)
//   offset 1030  4 bytes     sourceSize                      (coded only)
//   then the coded stream (B div 8 + 1 bytes) or the stored bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "huffman/count_table.h"

// The archive's method word; the first two values are also the byte models
// of the counting and coding passes.
enum PackMethod : uint16_t {
    Normal = 0,         // a symbol is the byte itself
    Variation = 1,      // a symbol is (previous byte - byte) mod 256
    NonCompression = 2, // the bytes are stored unchanged
};

constexpr size_t headSize = 6; // signature and method
constexpr size_t countsAndSizeSize = 1028;
constexpr size_t codedHeadSize = headSize + countsAndSizeSize;

extern const uint8_t archiveSignature[4];

struct ArchiveHeader {
    uint8_t signature[4];
    uint16_t method; // a PackMethod when the head is accepted
    CountTable counts;
    int32_t sourceSize;
};

// The header of the archive being written or read.
extern ArchiveHeader header;

void EncodeHead(const ArchiveHeader& from, uint8_t out[headSize]);
void EncodeCountsAndSize(const ArchiveHeader& from, uint8_t out[countsAndSizeSize]);

// Decoding takes untrusted bytes; nothing is validated but what
// IsAcceptedHead tests.
void DecodeHead(const uint8_t in[headSize], ArchiveHeader& to);
void DecodeCountsAndSize(const uint8_t in[countsAndSizeSize], ArchiveHeader& to);

// The signature matches byte for byte and the method is 0, 1 or 2.
bool IsAcceptedHead(const ArchiveHeader& head);
