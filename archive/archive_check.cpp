/*
 * Tests a decoded archive rule by rule and returns the first one broken; countsSum is set before
 * any test, so it is valid with every result.
 */
#include "archive/archive_check.h"

int ArchiveDamage(const ArchiveHeader& header, const RestoreResult& result, SymbolTally tally, int64_t bits,
                  int64_t* countsSum)
{
    int64_t sum = 0;
    for (int32_t count : header.counts) sum += count;
    *countsSum = sum;
    if (sum != header.sourceSize) return VX_DAMAGE_COUNTS_SUM;
    if (result.damaged) return VX_DAMAGE_STREAM_SHORT;
    if (tally != TallyOfCounts(header.counts)) return VX_DAMAGE_COUNTS;
    // For 19 bits the length is 3 bytes, with 3 bits used and padding mask 31; for 16 it is also
    // 3, with mask 255.
    if (result.dataBytes != bits / 8 + 1) return VX_DAMAGE_LENGTH;
    if (result.lastByte >= 0) {
        // The last byte holds bits mod 8 code bits at the top, zeros below.
        const unsigned used = static_cast<unsigned>(bits % 8);
        const unsigned padding = (1u << (8 - used)) - 1;
        if ((static_cast<unsigned>(result.lastByte) & padding) != 0) return VX_DAMAGE_PADDING;
    }
    return VX_DAMAGE_NONE;
}
