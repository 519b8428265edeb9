/*
 * Makes repeatable bytes from two generators. TextBytes, WalkBytes and NoiseBytes each start a
 * xorshift state afresh, while SkewedText and SmallStepWalk draw from the caller's SampleRandom
 * and leave it advanced, so the order of those calls shapes the bytes.
 */
#include "sources.h"

uint32_t NextRandom(SampleRandom& random)
{
    random.state = random.state * 1103515245u + 12345u;
    // The low bits of such a generator have short periods, bit 0 merely alternating, so the upper
    // half is given.
    return random.state >> 16;
}

namespace {

// xorshift32: the generator of TextBytes, WalkBytes and NoiseBytes, whose
// bytes the fault tests' scenarios were tuned with.
uint32_t NextXorshift(uint32_t& state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

} // namespace

std::string TextBytes(size_t n, uint32_t start)
{
    static const char letters[] = "eeeeeeeetttttaaaaoooiiinnnsssrrhhldcumwfgypbvk      \n";
    std::string bytes(n, ' ');
    // A xorshift state of zero would stay zero, so the lowest bit is set; starts 6 and 7 therefore
    // give the same bytes.
    uint32_t state = start | 1;
    for (char& b : bytes) b = letters[NextXorshift(state) % (sizeof letters - 1)];
    return bytes;
}

std::string WalkBytes(size_t n, uint32_t start)
{
    std::string bytes(n, '\0');
    uint32_t state = start | 1;
    uint8_t value = 0;
    for (char& b : bytes) {
        value = static_cast<uint8_t>(value + NextXorshift(state) % 5 - 2);
        b = static_cast<char>(value);
    }
    return bytes;
}

std::string NoiseBytes(size_t n, uint32_t start)
{
    std::string bytes(n, '\0');
    uint32_t state = start | 1;
    for (char& b : bytes) b = static_cast<char>(NextXorshift(state) >> 24);
    return bytes;
}

std::vector<uint8_t> SkewedText(size_t n, SampleRandom& random)
{
    static const char letters[] = "eeeeeeeeeeeeeeeettttttaaaon";
    std::vector<uint8_t> text;
    for (size_t i = 0; i < n; ++i) text.push_back(static_cast<uint8_t>(letters[NextRandom(random) % 27]));
    return text;
}

std::vector<uint8_t> SmallStepWalk(size_t n, SampleRandom& random)
{
    static const int8_t steps[] = {0, 0, 0, 0, 1, -1, 1, -1, 2, -2};
    std::vector<uint8_t> walk;
    uint8_t at = 128;
    for (size_t i = 0; i < n; ++i) {
        // Steps up and down are equally frequent, so the walk has no drift; it wraps at a byte's
        // ends.
        at = static_cast<uint8_t>(at + steps[NextRandom(random) % 10]);
        walk.push_back(at);
    }
    return walk;
}
