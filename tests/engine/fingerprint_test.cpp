// The chunk fingerprint: the fast form equals the plain one, and changes
// that keep the byte counts still change it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "archive/fingerprint.h"
#include "sources.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Noise(size_t n, uint32_t start)
{
    const std::string bytes = NoiseBytes(n, start);
    return Bytes(bytes.begin(), bytes.end());
}

TEST(Fingerprint, TheFastFormEqualsThePlainOneForEveryLength)
{
    const Bytes bytes = Noise(4200, 1);
    for (size_t n = 0; n <= bytes.size(); n += n < 80 ? 1 : 97) {
        SCOPED_TRACE(n);
        EXPECT_EQ(Fingerprint(bytes.data(), n), FingerprintPlain(bytes.data(), n));
    }
}

// Changes that keep every count: a swap of two different bytes, and pairs
// of top-bit flips that cancel in any sum over words (+128 and -128 in the
// top byte of two words of one stripe, an even number of words apart).
TEST(Fingerprint, ChangesThatKeepTheCountsShow)
{
    const size_t n = 131072;
    const Bytes base = Noise(n, 2);
    const uint64_t print = Fingerprint(base.data(), n);
    std::mt19937 random(3);
    for (int round = 0; round < 2000; ++round) {
        Bytes changed = base;
        const size_t i = random() % n;
        size_t j = random() % n;
        if (round % 2 == 0) {
            while (changed[i] == changed[j]) j = (j + 1) % n;
            std::swap(changed[i], changed[j]);
        } else {
            const size_t at = i / 8 * 8 + 7;
            const size_t other = (at + 16 * (1 + random() % 8)) % n;
            changed[at] = static_cast<uint8_t>(changed[at] + 128);
            changed[other] = static_cast<uint8_t>(changed[other] - 128);
        }
        ASSERT_NE(Fingerprint(changed.data(), n), print) << "round " << round;
    }
}

} // namespace
