// The code tree and the code walk: the tree is part of the archive format,
// so these cases pin its exact shape, ties included.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "huffman/code_tree.h"
#include "huffman/symbol_counts.h"
#include "tree_test_support.h"

namespace {

CountTable Counts(std::initializer_list<std::pair<int, int32_t>> entries)
{
    CountTable counts{};
    for (auto [symbol, count] : entries) counts[symbol] = count;
    return counts;
}

CountTable AllCounts(int32_t (*countOf)(int))
{
    CountTable counts{};
    for (int s = 0; s < 256; ++s) counts[s] = countOf(s);
    return counts;
}

struct CodeCase {
    const char* name;
    CountTable counts;
    std::map<int, std::string> expected; // a subset of the symbols is enough
};

TEST(CodeTree, GivesTheExactCodesOfKnownTables)
{
    const std::vector<CodeCase> cases = {
        {"five letters",
         Counts({{'A', 5}, {'B', 2}, {'C', 2}, {'D', 1}, {'E', 1}}),
         {{'A', "1"}, {'B', "01"}, {'C', "000"}, {'D', "0010"}, {'E', "0011"}}},
        {"four equal",
         Counts({{0, 7}, {1, 7}, {2, 7}, {3, 7}}),
         {{2, "00"}, {3, "01"}, {1, "10"}, {0, "11"}}},
        {"three equal", Counts({{0, 1}, {1, 1}, {2, 1}}), {{0, "1"}, {1, "00"}, {2, "01"}}},
        {"two unequal", Counts({{3, 1}, {9, 5}}), {{9, "0"}, {3, "1"}}},
        {"two equal", Counts({{3, 5}, {9, 5}}), {{3, "0"}, {9, "1"}}},
        {"one leaf", Counts({{65, 1285}}), {{65, ""}}},
        {"all 256 equal",
         AllCounts([](int) { return int32_t{4}; }),
         {{0, "10011111"}, {1, "11011111"}, {254, "00011110"}, {255, "00011111"}}},
        {"negative counts make no leaf", Counts({{1, -5}, {2, 3}, {7, -1}, {9, 3}}), {{2, "0"}, {9, "1"}}},
    };
    for (const CodeCase& c : cases) {
        std::map<int, std::string> codes = CodesOf(c.counts);
        for (const auto& [symbol, code] : c.expected) {
            EXPECT_EQ(codes[symbol], code) << c.name << ", symbol " << symbol;
        }
        int leaves = 0;
        for (int32_t count : c.counts) leaves += count > 0;
        EXPECT_EQ(codes.size(), static_cast<size_t>(leaves)) << c.name;
    }
}

TEST(CodeTree, TwoLeavesPutTheLargerCountOnTheZeroSide)
{
    BuildTree(Counts({{3, 1}, {9, 5}}));
    ASSERT_NE(root->zeroChild, nullptr);
    EXPECT_EQ(root->zeroChild->symbol, 9);
    EXPECT_EQ(root->oneChild->symbol, 3);
    EXPECT_EQ(root->count, 6);
}

TEST(CodeTree, OneLeafIsTheRootItself)
{
    BuildTree(Counts({{200, 1}}));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->symbol, 200);
    EXPECT_EQ(root->zeroChild, nullptr);
    EXPECT_EQ(root->oneChild, nullptr);
}

TEST(CodeTree, NoPositiveCountLeavesNoTree)
{
    BuildTree(Counts({{4, -3}, {5, 0}}));
    EXPECT_EQ(root, nullptr);
}

// counts[s] = s + 1 has 256 leaves: the last pass of the first ordering wraps
// and swaps the smallest and the largest entry.
TEST(CodeTree, TwoHundredFiftySixUnequalLeavesFollowTheWrappedOrdering)
{
    CountTable counts = AllCounts([](int s) { return int32_t(s + 1); });
    std::map<int, std::string> codes = CodesOf(counts);
    std::map<int, int> lengthHistogram;
    for (const auto& [symbol, code] : codes) ++lengthHistogram[static_cast<int>(code.size())];
    const std::map<int, int> expected = {{7, 63},  {8, 98}, {9, 48}, {10, 24},
                                         {11, 12}, {12, 6}, {13, 3}, {14, 2}};
    EXPECT_EQ(lengthHistogram, expected);
    EXPECT_EQ(codes[0].size(), 14u);
    EXPECT_EQ(codes[2].size(), 14u);
    EXPECT_EQ(codes[1].size(), 8u);
    EXPECT_EQ(codes[255].size(), 8u);
    EXPECT_EQ(codes[253].size(), 7u);
    EXPECT_EQ(codes[254].size(), 7u);
    // Merge 1 joined symbol 1 (zero) with symbol 255 (one): siblings.
    EXPECT_EQ(codes[1].substr(0, 7), codes[255].substr(0, 7));
    EXPECT_EQ(codes[1].back(), '0');
    EXPECT_EQ(codes[255].back(), '1');
    // Merge 2 joined symbol 2 (zero) with symbol 0 (one).
    EXPECT_EQ(codes[2].substr(0, 13), codes[0].substr(0, 13));
    EXPECT_EQ(codes[2].back(), '0');
    EXPECT_EQ(codes[0].back(), '1');
}

TEST(CodeTree, TwoHundredFiftyFiveLeavesMergeTheTwoSmallestFirst)
{
    CountTable counts = AllCounts([](int s) { return s == 255 ? 0 : int32_t(s + 1); });
    std::map<int, std::string> codes = CodesOf(counts);
    ASSERT_EQ(codes.size(), 255u);
    // Symbols 0 and 1 hold the two smallest counts and become siblings.
    EXPECT_EQ(codes[0].size(), codes[1].size());
    EXPECT_EQ(codes[0].substr(0, codes[0].size() - 1), codes[1].substr(0, codes[1].size() - 1));
}

TEST(CodeTree, OrderingWrapsAtTwoHundredFiftySixEntries)
{
    std::vector<CodeNode> nodes(256);
    CodeNode* list[256];
    for (int i = 0; i < 256; ++i) {
        nodes[i] = CodeNode{static_cast<uint8_t>(i), int32_t(i + 1), nullptr, nullptr};
        list[i] = &nodes[i];
    }
    OrderNodes(list, 255);
    EXPECT_EQ(list[0]->symbol, 0);     // the smallest count, moved by the wrapped pass
    EXPECT_EQ(list[255]->symbol, 255); // the largest
    for (int i = 1; i < 255; ++i) EXPECT_EQ(list[i]->symbol, 255 - i) << i;
}

TEST(CodeTree, WrappingSumsStillGiveATreeOverThePositiveCounts)
{
    CountTable counts = Counts({{10, INT32_MAX}, {20, INT32_MAX}, {30, INT32_MAX - 1}, {40, 1}, {50, 2}});
    BuildTree(counts);
    ASSERT_NE(root, nullptr);
    std::map<int, std::string> paths;
    PathsOf(root, "", paths);
    EXPECT_EQ(paths.size(), 5u);
    for (int s : {10, 20, 30, 40, 50}) EXPECT_TRUE(paths.count(s)) << s;
}

// The code walk must give every leaf its path, for random tables of every size.
TEST(CodeTree, CodeWalkGivesEveryLeafItsPath)
{
    std::mt19937 random(12345);
    for (int round = 0; round < 300; ++round) {
        CountTable counts{};
        int used = 1 + static_cast<int>(random() % 256);
        for (int s = 0; s < used; ++s) {
            int kind = static_cast<int>(random() % 4);
            counts[random() % 256] = kind == 0   ? int32_t(random() % 3)
                                     : kind == 1 ? int32_t(random() % 100000)
                                     : kind == 2 ? -int32_t(random() % 5)
                                                 : int32_t(random());
        }
        std::map<int, std::string> codes = CodesOf(counts);
        if (root == nullptr) continue;
        std::map<int, std::string> paths;
        PathsOf(root, "", paths);
        if (paths.size() == 1) {
            EXPECT_EQ(codes.begin()->second, "");
            continue;
        }
        for (const auto& [symbol, path] : paths) {
            if (path.size() > 64) continue; // beyond what 64-bit codes hold
            EXPECT_EQ(codes[symbol], path) << "round " << round << " symbol " << symbol;
        }
        EXPECT_EQ(currentCode.length, 0);
        EXPECT_EQ(currentCode.code, 0u);
    }
}

bool SameTree(const CodeNode* a, const CodeNode* b)
{
    if ((a == nullptr) != (b == nullptr)) return false;
    if (a == nullptr) return true;
    bool leaf = a->zeroChild == nullptr;
    if (leaf != (b->zeroChild == nullptr) || a->count != b->count) return false;
    if (leaf) return a->symbol == b->symbol;
    return SameTree(a->zeroChild, b->zeroChild) && SameTree(a->oneChild, b->oneChild);
}

// The one-comparison ordering after a merge must give the plain procedure's
// tree for every table: many ties, 255 and 256 leaves, wrapping sums. Counts
// drawn from the whole positive range give 256 leaves whose first merge
// overflows, the case that needs the full ordering right after the wrap.
TEST(CodeTree, FastBuildGivesThePlainTree)
{
    std::mt19937 random(99);
    for (int round = 0; round < 480; ++round) {
        CountTable counts{};
        int kind = round % 6;
        for (int s = 0; s < 256; ++s) {
            switch (kind) {
            case 0: counts[s] = int32_t(random() % 4); break;                    // ties everywhere
            case 1: counts[s] = int32_t(1 + random() % 1000); break;             // 256 leaves
            case 2: counts[s] = s == 17 ? 0 : int32_t(1 + random() % 50); break; // 255 leaves
            case 3: counts[s] = int32_t(random()); break;                        // sums wrap
            case 4: counts[s] = int32_t(1 + random() % INT32_MAX); break;        // 256 leaves, sums wrap
            default: counts[s] = random() % 3 ? 0 : int32_t(random() % 100000) - 1000; break;
            }
        }
        BuildTreePlain(counts);
        const CodeNode* plain = root;
        BuildTree(counts);
        EXPECT_TRUE(SameTree(plain, root)) << "round " << round;
    }
}

} // namespace
