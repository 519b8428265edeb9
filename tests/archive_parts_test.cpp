// The gauge's cells, the rate's text, the method choice and the head bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/archive_header.h"
#include "archive/engine.h"
#include "archive/gauge.h"
#include "archive/pack.h"
#include "archive/rate.h"

namespace {

// The expected cells are 10 * position / size rounded down: 11034 of 21034 is 5.24 tenths, so 5,
// and 2 of 30 is below one tenth, so 0. An empty source counts as fully consumed and fills all
// ten.
TEST(Gauge, FillsOneCellPerWholeTenthConsumed)
{
    struct Case {
        int64_t size, position;
        int filled;
    };
    const std::vector<Case> cases = {
        {25000, 10000, 4},
        {25000, 20000, 8},
        {25000, 25000, 10},
        {100000, 9999, 0},
        {100000, 10000, 1},
        {0, 0, 10},
        {21034, 11034, 5},
        {21034, 21034, 10},
        {30, 3, 1},
        {30, 2, 0},
        // Sizes beyond 32 bits compare exactly too.
        {int64_t{5} << 32, int64_t{1} << 32, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FilledCells(c.position, c.size), c.filled) << c.size << " at " << c.position;
    }
}

// The rate is the share saved, 100 * (1 - d / s): 1035 of 2000 leaves 48.25, and 1290 of 1284
// gives -0.47 because the result grew. The cases near a half pin the rounding, so a change in the
// order of the arithmetic can alter the last digit.
TEST(Rate, IsWrittenWithTwoDecimalsRoundedFromEighteenDigits)
{
    struct Case {
        int64_t d, s;
        const char* text;
    };
    const std::vector<Case> cases = {
        {1035, 2000, "48.25"},
        {1290, 1284, "-0.47"},     // the largest stored source
        {200006, 200000, "-0.00"}, // -0.003 keeps its sign
        {7, 1, "-600.00"},         // one byte stored
        {8000 - 2, 8000, "0.03"},  // 0.0250000000000000014
        {1, 8000, "99.99"},        // 99.9875
        // 99.9749999999999999986 in binary; its 18 digits are 99.9750000000000000,
        // a half, which goes away from zero.
        {2, 8000, "99.98"},
        {20001, 20000, "-0.00"}, // -0.00499999999999999750
        // 0.975 in decimal, 0.974999999999999999... in binary: below the half
        // at 18 digits, a half (rounded up) at 17.
        {27727, 28000, "0.97"},
        {200, 200, "0.00"},
        {199, 200, "0.50"},
        {1, 3, "66.67"},
        {2, 3, "33.33"},
        {int64_t{3} << 33, int64_t{1} << 35, "25.00"},
    };
    for (const Case& c : cases) {
        // FormatRate is given no length, so the caller must provide room for the longest text.
        char text[48];
        FormatRate(c.d, c.s, text);
        EXPECT_STREQ(text, c.text) << c.d << " / " << c.s;
    }
}

// The expected choices follow an estimate of 1284 + bits / 8, rounded down, which must be strictly
// below the size. For size 2000, 8 * 715 + 7 bits still give 1284 + 715 = 1999 and are coded,
// while 8 * 716 give 2000 and are not.
TEST(MethodChoice, CodesOnlyWhenTheEstimateIsBelowTheSize)
{
    struct Case {
        int64_t size, normalBits, variationBits;
        PackMethod method;
    };
    const std::vector<Case> cases = {
        {0, 0, 0, NonCompression},
        {1284, 0, 0, NonCompression}, // every estimate is at least 1284
        {1285, 0, 8, Normal},
        {1285, 8, 0, Variation},
        {2000, 5000, 5000, Normal},       // a tie goes to Normal
        {2000, 8 * 715, 8 * 715, Normal}, // estimate 1999
        {2000, 8 * 715 + 7, 8 * 716, Normal},
        {2000, 8 * 716, 8 * 716 + 7, NonCompression}, // estimates 2000
        {int64_t{1} << 31, 0, 0, NonCompression},     // beyond the 32-bit size field
        {INT32_MAX, 0, 0, Normal},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseMethod(c.size, c.normalBits, c.variationBits), c.method)
            << c.size << " " << c.normalBits << " " << c.variationBits;
    }
}

TEST(ArchiveHead, IsLittleEndianAndAcceptsOnlyKnownMethods)
{
    ArchiveHeader head{};
    std::memcpy(head.signature, archiveSignature, 4);
    head.method = Variation;
    // Four different bytes make a wrong byte order visible; the negative count below checks that
    // the sign survives.
    head.counts[0] = 0x01020304;
    head.counts[255] = -2;
    head.sourceSize = 1285;
    uint8_t bytes[codedHeadSize];
    EncodeHead(head, bytes);
    EncodeCountsAndSize(head, bytes + headSize);
    const std::vector<uint8_t> start(bytes, bytes + 10);
    EXPECT_EQ(start, (std::vector<uint8_t>{0x56, 0x58, 0x50, 0x4B, 0x01, 0x00, 0x04, 0x03, 0x02, 0x01}));
    // Offset 1026 is 6 + 4 * 255, the last count, so these eight bytes also show that the source
    // size follows it without a gap.
    EXPECT_EQ(std::vector<uint8_t>(bytes + 1026, bytes + 1034),
              (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF, 0x05, 0x05, 0x00, 0x00}));

    // The second half of the round trip starts from a zeroed header, so a field that decoding left
    // out would differ from the original.
    ArchiveHeader back{};
    DecodeHead(bytes, back);
    DecodeCountsAndSize(bytes + headSize, back);
    EXPECT_EQ(back.counts, head.counts);
    EXPECT_EQ(back.sourceSize, 1285);
    EXPECT_TRUE(IsAcceptedHead(back));

    struct Case {
        uint8_t b[6];
        bool accepted;
    };
    // Methods 0 and 2 pass here and 1 passed above, while 3 is the first one refused. The bytes 0,
    // 1 make 256, which a reader of the low byte alone would take for 0. The signature is
    // case-sensitive.
    const std::vector<Case> cases = {
        {{'V', 'X', 'P', 'K', 2, 0}, true},        {{'V', 'X', 'P', 'K', 0, 0}, true},
        {{'V', 'X', 'P', 'K', 3, 0}, false},       {{'V', 'X', 'P', 'K', 0, 1}, false},
        {{'V', 'X', 'P', 'K', 0xFF, 0xFF}, false}, {{'v', 'X', 'P', 'K', 0, 0}, false},
        {{'V', 'X', 'P', 'J', 0, 0}, false},
    };
    for (const Case& c : cases) {
        ArchiveHeader h{};
        DecodeHead(c.b, h);
        // The casts print the bytes as numbers; a uint8_t would be streamed as a character.
        EXPECT_EQ(IsAcceptedHead(h), c.accepted) << int(c.b[3]) << " " << int(c.b[4]) << " " << int(c.b[5]);
    }
}

} // namespace
