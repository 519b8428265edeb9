// Archives made and damaged on purpose for the unpacker's tests.
#pragma once

#include <cstdint>
#include <string>

inline std::string Little32(uint32_t v)
{
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

inline uint32_t ReadLittle32(const std::string& bytes, size_t at)
{
    return static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8 |
           static_cast<uint8_t>(bytes[at + 2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}

inline std::string WithCount(std::string archive, int symbol, uint32_t count)
{
    archive.replace(6 + 4 * static_cast<size_t>(symbol), 4, Little32(count));
    return archive;
}

inline std::string WithSourceSize(std::string archive, uint32_t size)
{
    archive.replace(1030, 4, Little32(size));
    return archive;
}

inline std::string CutAt(const std::string& archive, size_t length)
{
    return archive.substr(0, length);
}

inline std::string FlipBit(std::string archive, size_t offset, int bit)
{
    archive[offset] = static_cast<char>(archive[offset] ^ (1 << bit));
    return archive;
}
