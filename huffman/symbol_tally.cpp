/*
 * Sums symbol weights modulo 2^32, from finished counts or byte by byte, so equal symbols give
 * equal tallies.
 */
#include "huffman/symbol_tally.h"

SymbolTally TallyOfCounts(const CountTable& counts)
{
    SymbolTally tally{0, 0};
    for (int s = 0; s < 256; ++s) {
        // A count wrapped to -1 becomes 2^32 - 1, the same multiplier modulo 2^32.
        tally = TallySum(tally, TallyTimes(symbolWeights[s], static_cast<uint32_t>(counts[s])));
    }
    return tally;
}

SymbolTally TallyBlock(ByteModel model, const uint8_t* bytes, size_t n, uint8_t& previousByte)
{
    SymbolTally tally{0, 0};
    for (size_t i = 0; i < n; ++i) {
        uint8_t symbol = bytes[i];
        if (model != 0) {
            // Wraps modulo 256: previous 3, byte 5 gives 254.
            symbol = static_cast<uint8_t>(previousByte - bytes[i]);
            previousByte = bytes[i];
        }
        tally = TallySum(tally, symbolWeights[symbol]);
    }
    return tally;
}
