// Bit order, the final byte, the table decoder and the accumulator coder:
// each fast form against the plain one over many inputs and block splits.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "archive/buffers.h"
#include "archive/decoder.h"
#include "archive/encoder.h"
#include "huffman/code_tree.h"
#include "huffman/symbol_counts.h"
#include "temp_file.h"

namespace {

using Block = void (*)(PackMethod, const uint8_t*, size_t, FileHandle);

CodeEntry Code(const char* bits)
{
    CodeEntry e{0, 0};
    for (const char* p = bits; *p != '\0'; ++p) {
        e.code = e.code << 1 | static_cast<uint64_t>(*p == '1');
        ++e.length;
    }
    return e;
}

// Codes symbols 0, 1, 2, ... given by bit strings and returns the stream.
std::vector<uint8_t> EncodeWithCodes(Block encode, const std::vector<const char*>& codes,
                                     const std::vector<uint8_t>& symbols)
{
    for (size_t s = 0; s < codes.size(); ++s) codeTable[s] = Code(codes[s]);
    TempFile out("coding_test_bits.tmp");
    StartEncoding();
    encode(Normal, symbols.data(), symbols.size(), out.handle);
    FinishEncoding(out.handle);
    return out.Bytes();
}

TEST(Coding, BitsFillBytesFromTheTopAndTheFinalByteIsAlwaysWritten)
{
    struct Case {
        std::vector<uint8_t> symbols;
        std::vector<uint8_t> stream;
    };
    // Symbol 0 codes as 1, symbol 1 as 01, symbol 2 as 001, symbol 3 as nothing.
    const std::vector<const char*> codes = {"1", "01", "001", ""};
    const std::vector<Case> cases = {
        {{0, 1, 2}, {0xA4}},
        {{0, 1, 2, 1}, {0xA5, 0x00}},
        {{}, {0x00}},
        {{3, 3, 3}, {0x00}},
        {{2, 2, 2, 2, 2, 2, 2, 2}, {0x24, 0x92, 0x49, 0x00}},
    };
    for (Block encode : {EncodeBlockPlain, EncodeBlock}) {
        for (const Case& c : cases) EXPECT_EQ(EncodeWithCodes(encode, codes, c.symbols), c.stream);
    }
}

// Restores a stream with the tree of counts; returns the destination bytes.
std::vector<uint8_t> DecodeStream(Block decode, PackMethod model, const CountTable& counts,
                                  const std::vector<uint8_t>& stream, std::mt19937* splitter)
{
    BuildTree(counts);
    TempFile out("coding_test_restored.tmp");
    StartDecoding();
    size_t at = 0;
    while (at < stream.size()) {
        size_t n = splitter ? std::min<size_t>(stream.size() - at, 1 + (*splitter)() % 700) : stream.size();
        decode(model, stream.data() + at, n, out.handle);
        at += n;
    }
    FinishDecoding(out.handle);
    std::vector<uint8_t> bytes = out.Bytes();
    bytes.push_back(previousByte); // the state a next block would start from
    return bytes;
}

TEST(Coding, PaddingDecodesToFurtherSymbolsAndAWalkCanStayUnfinished)
{
    // Three equal counts give A 1, B 00, C 01: the byte 0x28 is 0 0 1 0 1 0 0 0
    // -> B A C B, then one step below the root.
    CountTable counts{};
    counts['A'] = 1;
    counts['B'] = 1;
    counts['C'] = 1;
    for (Block decode : {DecodeBlockPlain, DecodeBlock}) {
        std::vector<uint8_t> restored = DecodeStream(decode, Normal, counts, {0x28}, nullptr);
        restored.pop_back();
        EXPECT_EQ(std::string(restored.begin(), restored.end()), "BACB");
        EXPECT_EQ(restoredCount, 4u);
    }
}

// Generated sources: each a different shape of code tree and of stream.
std::vector<uint8_t> Source(int kind, size_t size, std::mt19937& random)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        switch (kind) {
        case 0: bytes[i] = static_cast<uint8_t>(random()); break;
        case 1: bytes[i] = static_cast<uint8_t>("the quick brown fox, jumps over\n"[random() % 32]); break;
        case 2: bytes[i] = static_cast<uint8_t>(i % 256); break;
        case 3: bytes[i] = static_cast<uint8_t>((random() % 100) < 97 ? 7 : random() % 3); break;
        case 4:
            // Counts halving from symbol to symbol: a deep, one-sided tree.
            bytes[i] = static_cast<uint8_t>(__builtin_ctz(static_cast<unsigned>(i + 1)) % 20);
            break;
        default: bytes[i] = 0; break;
        }
    }
    return bytes;
}

TEST(Coding, FastCoderAndDecoderEqualThePlainOnesOverManyStreams)
{
    std::mt19937 random(4242);
    for (int round = 0; round < 120; ++round) {
        int kind = round % 6;
        std::vector<uint8_t> source = Source(kind, 1 + random() % 40000, random);
        PackMethod model = (round / 6) % 2 ? Variation : Normal;
        CountTable counts{};
        uint8_t previous = 0;
        CountBlockPlain(model, source.data(), source.size(), counts, previous);
        if (kind == 5) {
            // Counts like the Fibonacci numbers over 44 symbols give codes of up
            // to 43 bits; the bytes only need to use those symbols.
            counts.fill(0);
            int32_t a = 1;
            int32_t b = 1;
            for (int sym = 0; sym < 44; ++sym) {
                counts[sym] = a;
                int32_t c = a + b;
                a = b;
                b = c;
            }
            model = Normal;
            for (uint8_t& byte : source) byte = static_cast<uint8_t>(random() % 44);
        }
        BuildTree(counts);
        currentCode = {0, 0};
        if (root->zeroChild == nullptr) continue; // a lone leaf codes nothing
        AssignCodes(root);

        std::vector<uint8_t> streams[2];
        Block encoders[2] = {EncodeBlockPlain, EncodeBlock};
        for (int e = 0; e < 2; ++e) {
            std::mt19937 splitter(static_cast<uint32_t>(round));
            TempFile out("coding_test_stream.tmp");
            StartEncoding();
            for (size_t at = 0; at < source.size();) {
                size_t n = std::min<size_t>(source.size() - at, 1 + splitter() % 12000);
                encoders[e](model, source.data() + at, n, out.handle);
                at += n;
            }
            FinishEncoding(out.handle);
            streams[e] = out.Bytes();
        }
        ASSERT_EQ(streams[0], streams[1]) << "round " << round;

        // The stream itself, then damaged: cut short, bits flipped, bytes appended.
        std::vector<std::vector<uint8_t>> variants = {streams[0]};
        std::vector<uint8_t> cut(streams[0].begin(), streams[0].begin() + streams[0].size() / 2);
        variants.push_back(cut);
        std::vector<uint8_t> flipped = streams[0];
        for (int f = 0; f < 5; ++f)
            flipped[random() % flipped.size()] ^= static_cast<uint8_t>(1 << (random() % 8));
        variants.push_back(flipped);
        std::vector<uint8_t> padded = streams[0];
        padded.insert(padded.end(), 3000, 0x00);
        variants.push_back(padded);
        for (size_t v = 0; v < variants.size(); ++v) {
            std::mt19937 splitA(static_cast<uint32_t>(round * 7 + v));
            std::mt19937 splitB(static_cast<uint32_t>(round * 7 + v));
            std::vector<uint8_t> plain = DecodeStream(DecodeBlockPlain, model, counts, variants[v], &splitA);
            uint64_t plainCount = restoredCount;
            std::vector<uint8_t> fast = DecodeStream(DecodeBlock, model, counts, variants[v], &splitB);
            ASSERT_EQ(plain, fast) << "round " << round << " variant " << v;
            EXPECT_EQ(plainCount, restoredCount);
            if (v == 0) {
                plain.pop_back();
                plain.resize(source.size());
                EXPECT_EQ(plain, source) << "round " << round;
            }
        }
    }
}

} // namespace
