// Every generated source packs and restores exactly, through the real program.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "archive_fixture.h"
#include "huffman/code_tree.h"
#include "huffman/symbol_counts.h"
#include "program_runner.h"
#include "test_files.h"

namespace {

struct Source {
    std::string name;
    std::string bytes;
    int method; // expected method byte, or -1 for any
};

// Uses whatever licence texts the machine has, repeated until size is reached and then cut, so the
// content depends on the machine but the length does not.
std::string RealText(size_t size)
{
    std::string text;
    for (const char* path : {"/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/Apache-2.0",
                             "/usr/share/common-licenses/GPL-2", "/usr/share/common-licenses/Artistic"}) {
        text += ReadAll(path);
    }
    if (text.empty()) text = "no licence texts on this machine, so a short line again and again\n";
    std::string out;
    while (out.size() < size) out += text;
    out.resize(size);
    return out;
}

std::vector<Source> GeneratedSources()
{
    // A fixed seed gives the same bytes on every run. The generator is shared, so a random source
    // added in between changes the random ones after it.
    std::mt19937 random(2026);
    std::vector<Source> sources;
    // Only the low eight bits of each value are kept: i * 3 + 5 reaches 257 at i = 84, which
    // becomes 1.
    auto add = [&](std::string name, size_t size, int method, auto byteAt) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(byteAt(i));
        sources.push_back({std::move(name), std::move(bytes), method});
    };
    add("random 100000", 100000, 2, [&](size_t) { return random(); });
    add("random 1285", 1285, 2, [&](size_t) { return random(); });
    sources.push_back({"text 400000", RealText(400000), 0});
    sources.push_back({"text 20000, a multiple of the block", RealText(20000), 0});
    sources.push_back({"text 30000", RealText(30000), 0});
    add("runs", 150000, -1, [&](size_t i) { return (i / 700) % 5 * 40; });
    add("all 256 symbols, skewed", 90000, 0,
        [&](size_t i) { return i % 7 ? random() % 16 : random() % 256; });
    // Fifty of each value need 8 bits apiece as they stand, while the differences are 0xFF but for
    // the first, 0, so variation wins.
    add("all 256 symbols in turn", 256 * 50, 1, [&](size_t i) { return i % 256; });
    add("incrementing bytes", 70000, 1, [&](size_t i) { return i * 3 + 5; });
    add("smooth signal", 120000, 1, [&](size_t i) { return 128 + (i / 50) % 40 + random() % 3; });
    add("two values", 60000, 0, [&](size_t) { return random() % 3 ? 'a' : 'b'; });
    // The method is left open because the models tie: both see two symbols of one bit each, since
    // the only nonzero difference is 0 - 255 = 1.
    add("one value after another", 50000, -1, [&](size_t i) { return i < 25000 ? 0 : 255; });
    return sources;
}

// Packs and unpacks in dir; checks the restored file and returns the archive.
std::string RoundTrip(const std::string& dir, const Source& source)
{
    WriteAll(dir + "/src", source.bytes);
    ProgramResult pack = RunVexlan(dir, PlainRun("z\nsrc\narc\n"));
    EXPECT_EQ(pack.status, 0) << source.name;
    ProgramResult unpack = RunVexlan(dir, PlainRun("u\narc\nout\n"));
    EXPECT_EQ(unpack.status, 0) << source.name;
    // Compared with == so that a failure does not print whole binary files.
    EXPECT_TRUE(ReadAll(dir + "/out") == source.bytes) << source.name;
    EXPECT_EQ(unpack.output.find("damaged"), std::string::npos) << source.name;
    return ReadAll(dir + "/arc");
}

TEST(RoundTrip, EveryGeneratedSourceIsRestoredExactly)
{
    for (const Source& source : GeneratedSources()) {
        std::string dir = FreshWorkDir("round-trip");
        std::string archive = RoundTrip(dir, source);
        // Guards the reads of archive[4] below.
        ASSERT_GE(archive.size(), 6u) << source.name;
        if (source.method >= 0) {
            EXPECT_EQ(archive[4], source.method) << source.name;
        }
        if (archive[4] == 2) {
            EXPECT_EQ(archive.size(), source.bytes.size() + 6) << source.name;
        } else {
            EXPECT_LE(archive.size() + 250, source.bytes.size()) << source.name;
            // The size field follows the 6 header bytes and 256 counts of 4 bytes, at 1030.
            EXPECT_EQ(ReadLittle32(archive, 1030), source.bytes.size()) << source.name;
        }
    }
}

// Counts growing like the Fibonacci numbers make a tree as deep as it can be
// for its size: 34 symbols give codes of 33 bits, beyond 32-bit code values.
TEST(RoundTrip, CodesLongerThan32BitsAreSentWhole)
{
    std::string bytes;
    uint32_t previous = 1;
    uint32_t current = 1;
    // From the third symbol on, a count is the sum of the two before it: 1, 1, 2, 3, 5 up to
    // 5702887, in all 14930351 bytes. Each merge then joins the tree so far with one more leaf,
    // and 33 merges give the rarest symbols 33 bits.
    for (int symbol = 0; symbol < 34; ++symbol) {
        bytes.append(previous, static_cast<char>(symbol));
        uint32_t next = previous + current;
        previous = current;
        current = next;
    }
    // Shuffled, so that differences between neighbours do not beat the bytes.
    std::mt19937 random(34);
    std::shuffle(bytes.begin(), bytes.end(), random);

    std::string dir = FreshWorkDir("deep-tree");
    std::string archive = RoundTrip(dir, {"fibonacci counts", bytes, 0});
    ASSERT_EQ(archive[4], '\0');
    CountTable counts{};
    for (int s = 0; s < 256; ++s) counts[s] = static_cast<int32_t>(ReadLittle32(archive, 6 + 4 * s));
    // The archive holds counts, not codes, so the tree is rebuilt from them here; currentCode is
    // reset before the walk from root fills codeTable.
    BuildTree(counts);
    currentCode = {0, 0};
    AssignCodes(root);
    int longest = 0;
    for (int s = 0; s < 256; ++s) {
        if (counts[s] > 0) longest = std::max<int>(longest, codeTable[s].length);
    }
    EXPECT_GT(longest, 32);
}

} // namespace
