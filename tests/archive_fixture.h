// Archives made and damaged on purpose for the unpacker's tests.
#pragma once

#include <cstdint>
#include <string>

#include "little_endian.h"

// Patches four bytes in place, so the length stays: symbol 2 starts at 6 + 4 * 2 = 14.
inline std::string WithCount(std::string archive, int symbol, uint32_t count)
{
    archive.replace(6 + 4 * static_cast<size_t>(symbol), 4, Little32(count));
    return archive;
}

inline std::string WithSourceSize(std::string archive, uint32_t size)
{
    // 1030 is 6 + 4 * 256, just past the last count.
    archive.replace(1030, 4, Little32(size));
    return archive;
}

// A length beyond the end returns the whole archive.
inline std::string CutAt(const std::string& archive, size_t length)
{
    return archive.substr(0, length);
}

inline std::string FlipBit(std::string archive, size_t offset, int bit)
{
    archive[offset] = static_cast<char>(archive[offset] ^ (1 << bit));
    return archive;
}
