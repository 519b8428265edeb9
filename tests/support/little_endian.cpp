/*
 * Converts by shifts, so the machine's byte order does not matter: 0x01020304 is stored as 04 03
 * 02 01. The readers do not check that four bytes are there.
 */
#include "little_endian.h"

std::string Little32(uint32_t value)
{
    uint8_t bytes[4];
    PutLittle32(bytes, value);
    return std::string(bytes, bytes + 4);
}

void PutLittle32(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t ReadLittle32(const std::string& bytes, size_t at)
{
    return ReadLittle32(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
}

uint32_t ReadLittle32(const uint8_t* in)
{
    return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}
