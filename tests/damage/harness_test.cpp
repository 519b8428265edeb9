// The in-process harness itself: where its files live and what one run may
// restore.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fuzz/in_process.h"
#include "little_endian.h"

namespace {

// A Normal archive of one positive count: a lone leaf, restored by writing
// sourceSize copies of its symbol.
std::vector<uint8_t> LoneLeafArchive(uint32_t sourceSize)
{
    // The head is 6 bytes, 256 counts of 4 bytes and a 4-byte size: 6 + 1024 + 4 = 1034, so index
    // 1034 is the single stream byte. Bytes 4 and 5 stay zero, which makes the method Normal.
    std::vector<uint8_t> archive(1035, 0); // the head, then a stream of one zero byte
    for (int i = 0; i < 4; ++i) archive[static_cast<size_t>(i)] = static_cast<uint8_t>("VXPK"[i]);
    // Only the low byte of the little-endian count at offset 6 + 4 * 65 = 266 is set. The count
    // stays 1 whatever the size says, so the claim comes from the size field alone.
    archive[6 + 4 * 'A'] = 1;
    PutLittle32(&archive[1030], sourceSize);
    return archive;
}

TEST(Harness, WorkDirectoryIsBelowTmpdirElseTmp)
{
    const char* tmpdir = std::getenv("TMPDIR");
    struct stat st;
    // The order matters: st is read only after stat has filled it, and stat runs only on a
    // non-empty name.
    const bool usable = tmpdir != nullptr && *tmpdir != '\0' && stat(tmpdir, &st) == 0 &&
                        S_ISDIR(st.st_mode) && access(tmpdir, W_OK | X_OK) == 0;
    const std::string base = usable ? tmpdir : "/tmp";
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(WorkDirectory().rfind(base + "/vexlan-harness-", 0), 0u) << WorkDirectory();
}

TEST(Harness, RefusesAnArchiveClaimingMoreThanTheRestoreCap)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> archive;
        bool refused;
    };
    const uint8_t storedHead[6] = {'V', 'X', 'P', 'K', 2, 0};
    // A stored archive has no size field: what it claims is its length less the 6 head bytes.
    std::vector<uint8_t> storedAtCap(6 + static_cast<size_t>(defaultRestoreCap), 'x');
    std::copy(storedHead, storedHead + 6, storedAtCap.begin());
    std::vector<uint8_t> storedBeyond = storedAtCap;
    storedBeyond.push_back('x');
    const std::vector<Case> cases = {
        {"lone leaf of exactly the cap", LoneLeafArchive(static_cast<uint32_t>(defaultRestoreCap)), false},
        {"lone leaf of one byte more", LoneLeafArchive(static_cast<uint32_t>(defaultRestoreCap + 1)), true},
        {"lone leaf of 2 GiB - 1", LoneLeafArchive(INT32_MAX), true},
        {"negative size", LoneLeafArchive(0x80000000u), false},
        {"stored data of exactly the cap", storedAtCap, false},
        {"stored data of one byte more", storedBeyond, true},
    };
    SetRestoreCap(defaultRestoreCap);
    for (const Case& c : cases) {
        const std::string source = WorkPath("capped.vx");
        const std::string destination = WorkPath("capped.out");
        // A file left by the previous case would make the Exists check below pass or fail wrongly.
        RemoveTree(destination);
        ASSERT_TRUE(WriteAll(source, c.archive.data(), c.archive.size())) << c.name;
        const InProcessRun run = RunUnpack(source, destination);
        ResetCore();
        EXPECT_EQ(run.refused, c.refused) << c.name;
        EXPECT_FALSE(run.fatal) << c.name;
        // The negative size (0x80000000 is -2147483648 as int32_t) counts as within the cap, so it
        // too must leave a destination.
        EXPECT_EQ(Exists(destination), !c.refused) << c.name;
        if (c.refused) {
            EXPECT_EQ(run.console, "") << c.name << ": a refused archive is not unpacked";
        } else {
            EXPECT_LE(SizeOf(destination), defaultRestoreCap) << c.name;
        }
    }
}

} // namespace
