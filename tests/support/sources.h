// Generated sources for tests and the fuzz corpus: the same bytes on every
// machine, from a fixed start value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Text-like bytes (two dozen letters at about the frequencies of English,
// spaces and line ends) that the Normal model codes best; a slow random walk
// of steps -2 to 2 that the Variation model codes best; uniform bytes that
// neither codes.
std::string TextBytes(size_t n, uint32_t start);
std::string WalkBytes(size_t n, uint32_t start);
std::string NoiseBytes(size_t n, uint32_t start);

// A linear congruential generator; NextRandom gives 16 bits. The fuzz
// corpus and the damage test draw from one that goes on from call to call.
struct SampleRandom {
    uint32_t state;
};
uint32_t NextRandom(SampleRandom& random);

// Sources of small archives of a known shape. Text over five letters with
// skewed frequencies: codes of 1 to 4 bits, under 2 bits a letter on average,
// so Normal codes it well. A walk of small skewed steps: Variation codes it
// well, Normal sees nearly every byte value.
std::vector<uint8_t> SkewedText(size_t n, SampleRandom& random);
std::vector<uint8_t> SmallStepWalk(size_t n, SampleRandom& random);
