// Sources for the engine's tests, whose trees and streams differ in shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

enum SourceKind {
    textSource = 0,      // Normal
    walkSource = 1,      // Variation
    noiseSource = 2,     // stored
    skewedSource = 3,    // long codes
    deepSource = 4,      // a deep tree
    oneSymbolSource = 5, // a lone leaf
    sourceKinds = 7,     // and one Variation symbol
};

inline std::vector<uint8_t> Source(int kind, size_t n, std::mt19937& random)
{
    std::vector<uint8_t> b(n);
    uint8_t at = 100;
    for (size_t i = 0; i < n; ++i) {
        switch (kind) {
        case textSource: b[i] = static_cast<uint8_t>("etaoin shrdlu\n"[random() % 14]); break;
        case walkSource: b[i] = at = static_cast<uint8_t>(at + random() % 5 - 2); break;
        case noiseSource: b[i] = static_cast<uint8_t>(random()); break;
        case skewedSource: b[i] = static_cast<uint8_t>(random() % 100 < 98 ? 'a' : random() % 256); break;
        case deepSource: b[i] = static_cast<uint8_t>(__builtin_ctz(static_cast<unsigned>(i + 1)) % 24); break;
        case oneSymbolSource: b[i] = 'Q'; break;
        default: b[i] = static_cast<uint8_t>(7 * i); break;
        }
    }
    return b;
}
