#include "archive/fingerprint.h"

#include <cstring>

uint64_t Fingerprint(const uint8_t* bytes, size_t n)
{
    // Per lane a running sum of the words (a) and a running sum of those
    // sums (b): b weighs each word by how many words follow it in its lane.
    // Independent lanes keep the loop at memory speed.
    uint64_t a[4] = {1, 2, 3, 4};
    uint64_t b[4] = {0, 0, 0, 0};
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int lane = 0; lane < 4; ++lane) {
            uint64_t word;
            std::memcpy(&word, bytes + i + 8 * lane, 8);
            a[lane] += word;
            b[lane] += a[lane];
        }
    }
    uint64_t tail = n;
    for (; i < n; ++i) tail = tail * 0x100000001B3ull + bytes[i];
    uint64_t h = tail;
    for (int lane = 0; lane < 4; ++lane) {
        h = (h ^ a[lane]) * 0x9E3779B97F4A7C15ull;
        h = (h ^ b[lane]) * 0xC2B2AE3D27D4EB4Full;
    }
    return h ^ (h >> 29);
}
