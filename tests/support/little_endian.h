// Little-endian 32-bit numbers, as archives hold their counts and sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The four bytes of value, lowest first.
std::string Little32(uint32_t value);
void PutLittle32(uint8_t* out, uint32_t value);

// The number held by the four bytes from offset at of bytes, or from in.
uint32_t ReadLittle32(const std::string& bytes, size_t at);
uint32_t ReadLittle32(const uint8_t* in);
