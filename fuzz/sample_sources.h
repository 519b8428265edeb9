// Small generated sources whose archives have a known shape: used for the
// starting corpus and by the damage test. Each caller keeps its own
// generator, so its bytes stay the same from run to run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A linear congruential generator from a fixed start.
struct SampleRandom {
    uint32_t state;
};

inline uint32_t NextRandom(SampleRandom& random)
{
    random.state = random.state * 1103515245u + 12345u;
    return random.state >> 16;
}

// Text over five letters with skewed frequencies: codes of 1 to 4 bits, under
// 2 bits a letter on average, so Normal codes it well.
inline std::vector<uint8_t> SkewedText(size_t n, SampleRandom& random)
{
    static const char letters[] = "eeeeeeeeeeeeeeeettttttaaaon";
    std::vector<uint8_t> text;
    for (size_t i = 0; i < n; ++i) text.push_back(static_cast<uint8_t>(letters[NextRandom(random) % 27]));
    return text;
}

// A walk of small skewed steps: Variation codes it well, Normal sees nearly
// every byte value.
inline std::vector<uint8_t> SmallStepWalk(size_t n, SampleRandom& random)
{
    static const int8_t steps[] = {0, 0, 0, 0, 1, -1, 1, -1, 2, -2};
    std::vector<uint8_t> walk;
    uint8_t at = 128;
    for (size_t i = 0; i < n; ++i) {
        at = static_cast<uint8_t>(at + steps[NextRandom(random) % 10]);
        walk.push_back(at);
    }
    return walk;
}
