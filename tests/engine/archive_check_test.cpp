// The checks of a coded archive once its stream is decoded: each rule finds
// its own damage, and a sound archive passes.
#include <gtest/gtest.h>

#include "archive/archive_check.h"
#include "archive/engine.h"
#include "vexlan.h"

namespace {

// The archive of "aaab" under Normal, two codes of one bit, four bits in
// its one stream byte (a is 0, b is 1: 0x10); each case changes one thing.
struct CheckCase {
    const char* what;
    int32_t sizeChange;
    int countChange; // added to the count of 'b' in the head
    bool damaged;
    int moved; // restored symbols that were 'a' in the head and came out 'b'
    int64_t dataChange;
    int lastByte; // -2: the sound one
    int damage;
};

int64_t BitsOf(const CountTable& counts)
{
    vx_context* context = vx_create();
    CodeTable codes;
    const int64_t bits = CodesFor(context, counts, &codes);
    vx_free(context);
    return bits;
}

TEST(ArchiveCheck, EachRuleFindsItsDamage)
{
    ArchiveHeader head = {};
    head.method = Normal;
    head.counts['a'] = 3;
    head.counts['b'] = 1;
    head.sourceSize = 4;
    const int64_t bits = BitsOf(head.counts);
    ASSERT_EQ(bits, 4); // two codes of one bit
    const CheckCase cases[] = {
        {"sound", 0, 0, false, 0, 0, -2, VX_DAMAGE_NONE},
        {"sound, last byte unknown", 0, 0, false, 0, 0, -1, VX_DAMAGE_NONE},
        {"size", 1, 0, false, 0, 0, -2, VX_DAMAGE_COUNTS_SUM},
        {"count", 0, 1, false, 0, 0, -2, VX_DAMAGE_COUNTS_SUM},
        {"stream ran out", 0, 0, true, 0, 0, -2, VX_DAMAGE_STREAM_SHORT},
        {"decoded otherwise", 0, 0, false, 1, 0, -2, VX_DAMAGE_COUNTS},
        {"longer", 0, 0, false, 0, 1, -2, VX_DAMAGE_LENGTH},
        {"padding", 0, 0, false, 0, 0, 0x11, VX_DAMAGE_PADDING},
        {"padding, lowest bit", 0, 0, false, 0, 0, 0x01, VX_DAMAGE_PADDING},
        {"code bits only", 0, 0, false, 0, 0, 0xF0, VX_DAMAGE_NONE},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveHeader changed = head;
        changed.sourceSize += c.sizeChange;
        changed.counts['b'] += c.countChange;
        CountTable restored = head.counts;
        restored['a'] -= c.moved;
        restored['b'] += c.moved;
        const int lastByte = c.lastByte == -2 ? 0x10 : c.lastByte;
        const RestoreResult result{4, 4, 1 + c.dataChange, c.damaged, lastByte};
        int64_t sum = 0;
        EXPECT_EQ(ArchiveDamage(changed, result, TallyOfCounts(restored), bits, &sum), c.damage);
        EXPECT_EQ(sum, 4 + c.countChange);
    }
}

TEST(ArchiveCheck, AWholeLastByteOfPaddingMustBeZero)
{
    ArchiveHeader head = {};
    head.method = Normal;
    head.counts['z'] = 2000; // one symbol: a code of no bits, a stream of one zero byte
    head.sourceSize = 2000;
    const int64_t bits = BitsOf(head.counts);
    ASSERT_EQ(bits, 0);
    int64_t sum = 0;
    EXPECT_EQ(ArchiveDamage(head, RestoreResult{2000, 2000, 1, false, 0x00}, TallyOfCounts(head.counts), bits,
                            &sum),
              VX_DAMAGE_NONE);
    EXPECT_EQ(ArchiveDamage(head, RestoreResult{2000, 2000, 1, false, 0x80}, TallyOfCounts(head.counts), bits,
                            &sum),
              VX_DAMAGE_PADDING);
}

} // namespace
