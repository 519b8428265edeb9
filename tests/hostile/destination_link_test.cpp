// A destination named through a symbolic link. A link to an existing file is
// followed: that file is replaced and the link stays. A link to a missing
// file is not followed: the run could not tell a file it created there from
// an existing one, so it refuses with "can't create" and creates nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include "hostile_support.h"

namespace {

struct LinkCase {
    const char* what;
    bool targetExists;
};

const LinkCase linkCases[] = {
    {"link to an existing file", true},
    {"link to a missing file", false},
};

TEST(DestinationLink, ExistingTargetIsReplacedMissingTargetIsRefused)
{
    const std::string dir = FreshWorkDir("destination-link");
    WriteAll(dir + "/data.bin", TextBytes(30000, 0x6789));
    ASSERT_EQ(RunVexlan(dir, PlainRun(Answers('z', "data.bin", "good.vx"))).status, 0);
    const std::string good = ReadAll(dir + "/good.vx");
    for (const LinkCase& c : linkCases) {
        SCOPED_TRACE(c.what);
        std::remove((dir + "/target.vx").c_str());
        std::remove((dir + "/link.vx").c_str());
        if (c.targetExists) WriteAll(dir + "/target.vx", std::string(50000, 'X'));
        ASSERT_EQ(symlink("target.vx", (dir + "/link.vx").c_str()), 0);

        ProgramResult result = RunVexlan(dir, PlainRun(Answers('z', "data.bin", "link.vx")));
        EXPECT_EQ(result.status, 0);
        char linked[64] = {};
        EXPECT_GT(readlink((dir + "/link.vx").c_str(), linked, sizeof linked - 1), 0) << "the link is gone";
        if (c.targetExists) {
            EXPECT_EQ(result.output.find("Error"), std::string::npos) << result.output;
            EXPECT_TRUE(SameBytes(ReadAll(dir + "/target.vx"), good));
        } else {
            EXPECT_EQ(result.output, WholeOutput('z', "data.bin", "link.vx",
                                                 TryingLines() + "Error : can't create link.vx !\r\n"));
            EXPECT_FALSE(Exists(dir + "/target.vx")) << "the link's target was created";
        }
    }
    RemoveTree(dir);
}

} // namespace
