/*
 * Converts the archive header to and from its byte layout in two separate parts, so the head can
 * be decoded and judged by IsAcceptedHead before counts and size are touched. Numbers are built
 * byte by byte, which makes the result independent of the machine's byte order.
 */
#include "archive/archive_header.h"

#include <cstring>

const uint8_t archiveSignature[4] = {0x56, 0x58, 0x50, 0x4B}; // "VXPK"

static void PutLittle32(uint8_t* out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

static uint32_t GetLittle32(const uint8_t* in)
{
    // Each byte is widened to unsigned first: as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

void EncodeHead(const ArchiveHeader& from, uint8_t out[headSize])
{
    std::memcpy(out, from.signature, 4);
    out[4] = static_cast<uint8_t>(from.method);
    out[5] = static_cast<uint8_t>(from.method >> 8);
}

void EncodeCountsAndSize(const ArchiveHeader& from, uint8_t out[countsAndSizeSize])
{
    for (int s = 0; s < 256; ++s) PutLittle32(out + 4 * s, static_cast<uint32_t>(from.counts[s]));
    PutLittle32(out + 1024, static_cast<uint32_t>(from.sourceSize));
}

void DecodeHead(const uint8_t in[headSize], ArchiveHeader& to)
{
    std::memcpy(to.signature, in, 4);
    to.method = static_cast<uint16_t>(in[4] | in[5] << 8);
}

void DecodeCountsAndSize(const uint8_t in[countsAndSizeSize], ArchiveHeader& to)
{
    // A stored value of 0x80000000 or above comes out negative here, and likewise for sourceSize.
    for (int s = 0; s < 256; ++s) to.counts[s] = static_cast<int32_t>(GetLittle32(in + 4 * s));
    to.sourceSize = static_cast<int32_t>(GetLittle32(in + 1024));
}

bool IsAcceptedHead(const ArchiveHeader& head)
{
    return std::memcmp(head.signature, archiveSignature, 4) == 0 && head.method <= NonCompression;
}
