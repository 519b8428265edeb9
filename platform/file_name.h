// A file name as the user typed it: 0 to 255 bytes, kept with its length so
// that any byte, spaces included, reaches the file system unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct FileName {
    uint8_t length = 0;
    char text[256] = {}; // text[length] is always 0, for the system calls
};

inline FileName MakeFileName(const char* bytes, size_t length)
{
    FileName name;
    if (length > 255) length = 255;
    std::memcpy(name.text, bytes, length);
    name.length = static_cast<uint8_t>(length);
    name.text[length] = '\0';
    return name;
}

inline FileName MakeFileName(const char* text)
{
    return MakeFileName(text, std::strlen(text));
}
