/*
 * Runs CRC32C over four equal stripes of the input and folds the four values and the length into
 * 64 bits. Fingerprint picks the SSE4.2 form at run time or falls back to FingerprintPlain. Both
 * forms must split, seed and mix alike, or the result would depend on the processor.
 */
#include "archive/fingerprint.h"

#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

// The reflected CRC32C polynomial.
constexpr uint32_t castagnoli = 0x82F63B78u;

uint32_t CrcPlain(uint32_t crc, const uint8_t* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        crc ^= bytes[i];
        // The subtraction gives all ones when the low bit is set, else zero: no branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (castagnoli & (0u - (crc & 1u)));
    }
    return crc;
}

// Four stripes of equal length, a multiple of 8 bytes, then the tail, which
// goes on the last stripe's CRC.
size_t StripeBytes(size_t n)
{
    // For n = 100: 25, then 3, then 24, so the stripes cover 96 bytes and 4 are tail. Below 32
    // bytes the stripe is 0 and the tail takes everything.
    return n / 4 / 8 * 8;
}

// The four CRCs and the length into 64 bits, each input bit reaching every
// output bit.
uint64_t Mix(const uint32_t crc[4], size_t n)
{
    uint64_t h =
        (uint64_t{crc[0]} << 32 | crc[1]) ^ (uint64_t{crc[2]} << 32 | crc[3]) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<uint64_t>(n) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint64_t FingerprintCrc(const uint8_t* bytes, size_t n)
{
    const size_t stripe = StripeBytes(n);
    const uint8_t* s0 = bytes;
    const uint8_t* s1 = bytes + stripe;
    const uint8_t* s2 = bytes + 2 * stripe;
    const uint8_t* s3 = bytes + 3 * stripe;
    // Four independent chains keep the instruction's pipeline full.
    uint64_t c0 = 0xFFFFFFFFu, c1 = 0xFFFFFFFFu, c2 = 0xFFFFFFFFu, c3 = 0xFFFFFFFFu;
    for (size_t i = 0; i < stripe; i += 8) {
        uint64_t w0, w1, w2, w3;
        // A stripe may start at any alignment, hence memcpy; the little-endian load feeds bytes in
        // CrcPlain's order.
        std::memcpy(&w0, s0 + i, 8);
        std::memcpy(&w1, s1 + i, 8);
        std::memcpy(&w2, s2 + i, 8);
        std::memcpy(&w3, s3 + i, 8);
        c0 = _mm_crc32_u64(c0, w0);
        c1 = _mm_crc32_u64(c1, w1);
        c2 = _mm_crc32_u64(c2, w2);
        c3 = _mm_crc32_u64(c3, w3);
    }
    auto last = static_cast<uint32_t>(c3);
    for (size_t i = 4 * stripe; i < n; ++i) last = _mm_crc32_u8(last, bytes[i]);
    const uint32_t crc[4] = {static_cast<uint32_t>(c0), static_cast<uint32_t>(c1), static_cast<uint32_t>(c2),
                             last};
    return Mix(crc, n);
}
#endif

} // namespace

uint64_t FingerprintPlain(const uint8_t* bytes, size_t n)
{
    const size_t stripe = StripeBytes(n);
    uint32_t crc[4];
    for (int k = 0; k < 4; ++k) crc[k] = CrcPlain(0xFFFFFFFFu, bytes + k * stripe, stripe);
    crc[3] = CrcPlain(crc[3], bytes + 4 * stripe, n - 4 * stripe);
    return Mix(crc, n);
}

uint64_t Fingerprint(const uint8_t* bytes, size_t n)
{
#if defined(__x86_64__)
    // FingerprintCrc is compiled for SSE4.2 whatever the rest targets, so it may run only after
    // this test.
    if (__builtin_cpu_supports("sse4.2")) return FingerprintCrc(bytes, n);
#endif
    return FingerprintPlain(bytes, n);
}
