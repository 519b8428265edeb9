// Bit order, the final byte, and the coding and decoding kernels against the
// plain bit-at-a-time passes: chunked coding placed at any bit offset, and
// pieces decoded from guessed starts joined to the true walk, over many
// streams, code shapes and splits.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "huffman/chunk_coder.h"
#include "huffman/code_tree.h"
#include "huffman/piece_decoder.h"
#include "huffman/symbol_counts.h"
#include "temp_file.h"
#include "tests/reference/buffers.h"
#include "tests/reference/decoder.h"
#include "tests/reference/encoder.h"

namespace {

CodeEntry Code(const char* bits)
{
    CodeEntry e{0, 0};
    for (const char* p = bits; *p != '\0'; ++p) {
        e.code = e.code << 1 | static_cast<uint64_t>(*p == '1');
        ++e.length;
    }
    return e;
}

// The plain coder's whole stream, final byte included, for codeTable.
std::vector<uint8_t> EncodePlain(PackMethod model, const std::vector<uint8_t>& source, std::mt19937* splitter)
{
    TempFile out("coding_test_stream.tmp");
    StartEncoding();
    for (size_t at = 0; at < source.size();) {
        size_t n = splitter ? std::min<size_t>(source.size() - at, 1 + (*splitter)() % 12000) : source.size();
        EncodeBlockPlain(model, source.data() + at, n, out.handle);
        at += n;
    }
    FinishEncoding(out.handle);
    return out.Bytes();
}

// The kernel's stream: chunks of random lengths coded apart, laid out one
// behind the other at any bit offset and placed in a shuffled order, as
// threads place them, then the bytes that two chunks share ORed in and the
// final byte written.
std::vector<uint8_t> EncodeChunked(PackMethod model, const std::vector<uint8_t>& source,
                                   std::mt19937& splitter)
{
    CountTable present{};
    uint8_t ignored = 0;
    CountBlockPlain(model, source.data(), source.size(), present, ignored);
    const unsigned longest = LongestCode(codeTable, present);
    struct Piece {
        std::vector<uint8_t> bytes;
        uint64_t bits;
        uint64_t at;
        uint8_t lead;
    };
    std::vector<Piece> pieces;
    uint64_t total = 0;
    uint8_t previous = 0;
    for (size_t i = 0; i < source.size();) {
        const size_t n = std::min<size_t>(source.size() - i, 1 + splitter() % 3000);
        Piece piece{std::vector<uint8_t>(EncodeRoom(uint64_t{n} * 64), 0xEE), 0, total, 0};
        piece.bits =
            EncodeChunk(codeTable, longest, model, previous, source.data() + i, n, piece.bytes.data());
        total += piece.bits;
        pieces.push_back(std::move(piece));
        previous = source[i + n - 1];
        i += n;
    }
    // Bytes no piece stores keep 0xEE, and show.
    std::vector<uint8_t> stream(total / 8 + 1, 0xEE);
    std::vector<size_t> order(pieces.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::shuffle(order.begin(), order.end(), splitter);
    for (size_t k : order) {
        Piece& piece = pieces[k];
        piece.lead = PlaceBits(stream.data() + piece.at / 8, piece.at % 8, piece.bytes.data(), piece.bits);
    }
    for (const Piece& piece : pieces) {
        if (piece.at % 8 != 0) stream[piece.at / 8] |= piece.lead;
    }
    if (total % 8 == 0) stream[total / 8] = 0;
    return stream;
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
    codeTable.fill(CodeEntry{0, 0});
    for (size_t s = 0; s < codes.size(); ++s) codeTable[s] = Code(codes[s]);
    std::mt19937 splitter(1);
    for (const Case& c : cases) {
        EXPECT_EQ(EncodePlain(Normal, c.symbols, nullptr), c.stream);
        EXPECT_EQ(EncodeChunked(Normal, c.symbols, splitter), c.stream);
    }
}

// Code tables of chosen lengths around the limits of the kernel's loops:
// four codes a store up to 14 bits, three up to 18, two up to 28, single
// codes up to 56, split codes beyond.
TEST(Coding, ChunkCoderEqualsThePlainOneAtEveryCodeLengthLimit)
{
    std::mt19937 random(77);
    for (unsigned longest : {1u, 13u, 14u, 15u, 18u, 19u, 27u, 28u, 29u, 32u, 33u, 55u, 56u, 57u, 63u, 64u}) {
        codeTable.fill(CodeEntry{0, 0});
        // A prefix code is not needed for the coder: any bits will do.
        for (int s = 0; s < 256; ++s) {
            const unsigned length = s == 0 ? longest : 1 + random() % longest;
            const uint64_t value =
                (uint64_t{random()} << 32 | random()) & (length == 64 ? ~0ull : (1ull << length) - 1);
            codeTable[s] = CodeEntry{static_cast<uint8_t>(length), value};
        }
        for (PackMethod model : {Normal, Variation}) {
            std::vector<uint8_t> source(5000 + random() % 5000);
            for (uint8_t& b : source) b = static_cast<uint8_t>(random() % 3 == 0 ? 0 : random());
            std::mt19937 splitter(longest);
            EXPECT_EQ(EncodeChunked(model, source, splitter), EncodePlain(model, source, nullptr))
                << "longest " << longest << " model " << model;
        }
    }
}

// Restores a stream with the plain walk over random block splits; the
// restored bytes, cut at nothing: padding included.
std::vector<uint8_t> DecodePlain(PackMethod model, const std::vector<uint8_t>& stream, std::mt19937* splitter)
{
    TempFile out("coding_test_restored.tmp");
    StartDecoding();
    size_t at = 0;
    while (at < stream.size()) {
        size_t n = splitter ? std::min<size_t>(stream.size() - at, 1 + (*splitter)() % 700) : stream.size();
        DecodeBlockPlain(model, stream.data() + at, n, out.handle);
        at += n;
    }
    FinishDecoding(out.handle);
    return out.Bytes();
}

// The table kernel over random pieces, the walk carried from piece to piece.
std::vector<uint8_t> DecodePieces(const DecodeTables& tables, PackMethod model,
                                  const std::vector<uint8_t>& stream, std::mt19937& splitter)
{
    std::vector<uint8_t> restored;
    WalkState state{root, 0};
    for (size_t at = 0; at < stream.size();) {
        const size_t n = std::min<size_t>(stream.size() - at, 1 + splitter() % 900);
        std::vector<uint8_t> out(DecodeRoom(n));
        out.resize(DecodePiece(tables, model == Variation, stream.data() + at, n, &state, out.data()));
        restored.insert(restored.end(), out.begin(), out.end());
        at += n;
    }
    return restored;
}

// The interleaved kernel over groups of lanes pieces of random lengths, each
// piece started from the state the single kernel reaches at its first byte:
// every piece must give the single kernel's bytes and end state, and, in
// every other group, the tally of those bytes' symbols.
std::vector<uint8_t> DecodeInLanes(const DecodeTables& tables, PackMethod model,
                                   const std::vector<uint8_t>& stream, int lanes, std::mt19937& splitter)
{
    const bool variation = model == Variation;
    std::vector<uint8_t> restored;
    WalkState walk{root, 0};
    size_t at = 0;
    for (bool tallied = false; at < stream.size(); tallied = !tallied) {
        const uint8_t* bytes[maxLanes];
        size_t n[maxLanes];
        WalkState states[maxLanes];
        std::vector<uint8_t> single[maxLanes];
        std::vector<uint8_t> laned[maxLanes];
        WalkState singleEnd[maxLanes];
        uint8_t previousBefore[maxLanes];
        int count = 0;
        for (; count < lanes && at < stream.size(); ++count) {
            n[count] = std::min<size_t>(stream.size() - at, splitter() % 3000);
            bytes[count] = stream.data() + at;
            states[count] = walk;
            previousBefore[count] = walk.previous;
            single[count].resize(DecodeRoom(n[count]));
            single[count].resize(
                DecodePiece(tables, variation, bytes[count], n[count], &walk, single[count].data()));
            singleEnd[count] = walk;
            laned[count].resize(DecodeRoom(n[count]));
            at += n[count];
        }
        uint8_t* out[maxLanes];
        size_t made[maxLanes];
        for (int i = 0; i < count; ++i) out[i] = laned[i].data();
        SymbolTally tallies[maxLanes];
        DecodePieces(tables, variation, count, bytes, n, states, out, made, tallied ? tallies : nullptr);
        for (int i = 0; i < count; ++i) {
            laned[i].resize(made[i]);
            EXPECT_EQ(laned[i], single[i]) << "lane " << i << " of " << count;
            if (tallied) {
                EXPECT_EQ(tallies[i],
                          TallyBlock(model, single[i].data(), single[i].size(), previousBefore[i]))
                    << "lane " << i << " of " << count;
            }
            EXPECT_EQ(states[i].node, singleEnd[i].node);
            EXPECT_EQ(states[i].previous, singleEnd[i].previous);
            restored.insert(restored.end(), laned[i].begin(), laned[i].end());
        }
    }
    return restored;
}

// The recording walk by single steps from startBit: every code start as a set
// bit, the restored bytes and the state at windowBits; what the table walk
// must equal.
struct Recorded {
    std::vector<uint8_t> boundaries;
    std::vector<uint8_t> out;
    const CodeNode* node;
    uint8_t previous;
    bool operator==(const Recorded&) const = default;
};

Recorded RecordPlain(bool variation, const uint8_t* bytes, size_t windowBits, size_t startBit)
{
    Recorded r{std::vector<uint8_t>(windowBits / 8), {}, root, 0};
    for (size_t p = startBit; p < windowBits; ++p) {
        if (r.node == root) r.boundaries[p / 8] |= static_cast<uint8_t>(1u << (p % 8));
        r.node = ((bytes[p / 8] >> (7 - p % 8)) & 1) != 0 ? r.node->oneChild : r.node->zeroChild;
        if (r.node->zeroChild == nullptr) {
            const auto byte = variation ? static_cast<uint8_t>(r.previous - r.node->symbol) : r.node->symbol;
            if (variation) r.previous = byte;
            r.out.push_back(byte);
            r.node = root;
        }
    }
    return r;
}

Recorded RecordByTables(const DecodeTables& tables, bool variation, const uint8_t* bytes, size_t windowBits,
                        size_t startBit)
{
    Recorded r{std::vector<uint8_t>(windowBits / 8), std::vector<uint8_t>(DecodeRoom(windowBits / 8)),
               nullptr, 0};
    WalkState state{};
    r.out.resize(DecodeRecording(tables, variation, bytes, windowBits, r.boundaries.data(), &state,
                                 r.out.data(), startBit));
    r.node = state.node;
    r.previous = state.previous;
    return r;
}

// Pieces decoded from guessed starts with recorded boundaries, then joined to
// the true walk one after the other, as the engine's threads and main
// thread do; a piece without a join in its window is decoded on serially.
std::vector<uint8_t> DecodeJoined(const DecodeTables& tables, PackMethod model,
                                  const std::vector<uint8_t>& stream, size_t pieceBytes, size_t windowBytes,
                                  int* joins, bool onGrid = false)
{
    const bool variation = model == Variation;
    std::vector<uint8_t> restored;
    WalkState walk{root, 0};
    for (size_t at = 0; at < stream.size(); at += pieceBytes) {
        const size_t n = std::min(pieceBytes, stream.size() - at);
        const size_t window = 8 * std::min(n, windowBytes);
        const uint8_t* bytes = stream.data() + at;
        std::vector<uint8_t> out(DecodeRoom(n));
        std::vector<uint8_t> boundaries(window / 8 + 8);
        WalkState guessed{};
        // On the grid: the guess starts at the first multiple of the codes'
        // grid, as the engine starts it.
        const size_t startBit = onGrid ? (tables.grid - (8 * at) % tables.grid) % tables.grid : 0;
        size_t made = DecodeRecording(tables, variation, bytes, window, boundaries.data(), &guessed,
                                      out.data(), startBit);
        made +=
            DecodePiece(tables, variation, bytes + window / 8, n - window / 8, &guessed, out.data() + made);

        std::vector<uint8_t> joinOut(window + 16);
        size_t joinMade = 0;
        size_t joinBit = 0;
        const bool joined = DecodeJoin(root, variation, bytes, window, boundaries.data(), &walk,
                                       joinOut.data(), &joinMade, &joinBit);
        restored.insert(restored.end(), joinOut.begin(), joinOut.begin() + static_cast<long>(joinMade));
        if (joined) {
            ++*joins;
            const size_t first = CodesStartedBefore(boundaries.data(), joinBit);
            const uint8_t before = first == 0 ? 0 : out[first - 1];
            const auto offset = static_cast<uint8_t>(variation ? walk.previous - before : 0);
            for (size_t k = first; k < made; ++k) restored.push_back(static_cast<uint8_t>(out[k] + offset));
            walk.node = guessed.node;
            walk.previous = static_cast<uint8_t>(guessed.previous + offset);
        } else {
            const size_t rest =
                DecodePiece(tables, variation, bytes + window / 8, n - window / 8, &walk, out.data());
            restored.insert(restored.end(), out.begin(), out.begin() + static_cast<long>(rest));
        }
    }
    return restored;
}

TEST(Coding, PaddingDecodesToFurtherSymbolsAndAWalkCanStayUnfinished)
{
    // Three equal counts give A 1, B 00, C 01: the byte 0x28 is 0 0 1 0 1 0 0 0
    // -> B A C B, then one step below the root.
    CountTable counts{};
    counts['A'] = 1;
    counts['B'] = 1;
    counts['C'] = 1;
    BuildTree(counts);
    std::vector<uint8_t> plain = DecodePlain(Normal, {0x28}, nullptr);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "BACB");
    static DecodeTables tables;
    BuildDecodeTables(root, &tables);
    const uint8_t byte = 0x28;
    uint8_t out[DecodeRoom(1)];
    WalkState state{root, 0};
    const size_t made = DecodePiece(tables, false, &byte, 1, &state, out);
    EXPECT_EQ(std::string(out, out + made), "BACB");
    EXPECT_NE(state.node, root);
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

TEST(Coding, KernelsEqualThePlainPassesOverManyStreamsSplitsAndDamage)
{
    std::mt19937 random(4242);
    static DecodeTables tables;
    int joins = 0;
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
        codeTable.fill(CodeEntry{0, 0});
        AssignCodes(root);

        std::mt19937 splitter(static_cast<uint32_t>(round));
        const std::vector<uint8_t> stream = EncodePlain(model, source, &splitter);
        ASSERT_EQ(EncodeChunked(model, source, splitter), stream) << "round " << round;

        // The stream itself, then damaged: cut short, bits flipped, bytes appended.
        std::vector<std::vector<uint8_t>> variants = {stream};
        variants.emplace_back(stream.begin(), stream.begin() + static_cast<long>(stream.size() / 2));
        std::vector<uint8_t> flipped = stream;
        for (int f = 0; f < 5; ++f)
            flipped[random() % flipped.size()] ^= static_cast<uint8_t>(1 << (random() % 8));
        variants.push_back(flipped);
        std::vector<uint8_t> padded = stream;
        padded.insert(padded.end(), 3000, 0x00);
        variants.push_back(padded);
        BuildDecodeTables(root, &tables);
        for (size_t v = 0; v < variants.size(); ++v) {
            std::mt19937 split(static_cast<uint32_t>(round * 7 + v));
            const std::vector<uint8_t> plain = DecodePlain(model, variants[v], &split);
            ASSERT_EQ(DecodePieces(tables, model, variants[v], split), plain)
                << "round " << round << " variant " << v;
            for (int lanes = 1; lanes <= maxLanes; ++lanes) {
                ASSERT_EQ(DecodeInLanes(tables, model, variants[v], lanes, split), plain)
                    << "round " << round << " variant " << v << " lanes " << lanes;
            }
            for (size_t windowBytes : {size_t{1}, size_t{5}, size_t{64}, size_t{700}}) {
                const size_t windowBits = 8 * std::min(windowBytes, variants[v].size());
                for (size_t startBit : {size_t{0}, size_t{3}, size_t{13}}) {
                    ASSERT_EQ(
                        RecordByTables(tables, model == Variation, variants[v].data(), windowBits, startBit),
                        RecordPlain(model == Variation, variants[v].data(), windowBits, startBit))
                        << "round " << round << " variant " << v << " window " << windowBytes << " start "
                        << startBit;
                }
            }
            for (size_t pieceBytes : {size_t{1}, size_t{37}, size_t{600}, size_t{5000}}) {
                for (size_t windowBytes : {size_t{1}, size_t{16}, size_t{4096}}) {
                    ASSERT_EQ(DecodeJoined(tables, model, variants[v], pieceBytes, windowBytes, &joins),
                              plain)
                        << "round " << round << " variant " << v << " piece " << pieceBytes << " window "
                        << windowBytes;
                }
            }
            if (v == 0) {
                std::vector<uint8_t> head(plain.begin(), plain.begin() + static_cast<long>(source.size()));
                EXPECT_EQ(head, source) << "round " << round;
            }
        }
    }
    // Most pieces join within their window; the others went the serial way.
    EXPECT_GT(joins, 1000);
}

// Codes of one length (128 symbols, equally often: 7 bits each) never fall
// into step from a start off their grid; from the grid, every piece joins,
// whatever its offset in the stream.
TEST(Coding, CodesOfOneLengthJoinEveryPieceFromTheirGrid)
{
    std::mt19937 random(128);
    std::vector<uint8_t> source(60000);
    for (uint8_t& b : source) b = static_cast<uint8_t>(random() % 128);
    CountTable counts{};
    for (int s = 0; s < 128; ++s) counts[s] = 1000;
    BuildTree(counts);
    currentCode = {0, 0};
    codeTable.fill(CodeEntry{0, 0});
    AssignCodes(root);
    static DecodeTables tables;
    BuildDecodeTables(root, &tables);
    ASSERT_EQ(tables.grid, 7u);
    const std::vector<uint8_t> stream = EncodePlain(Normal, source, nullptr);
    const std::vector<uint8_t> plain = DecodePlain(Normal, stream, nullptr);
    for (size_t pieceBytes : {size_t{37}, size_t{600}, size_t{4099}}) {
        SCOPED_TRACE(pieceBytes);
        int joins = 0;
        EXPECT_EQ(DecodeJoined(tables, Normal, stream, pieceBytes, 64, &joins, true), plain);
        EXPECT_EQ(joins, static_cast<int>((stream.size() + pieceBytes - 1) / pieceBytes));
    }
}

// All 256 counts equal and so large that every sum wraps: each merged node
// is at once the smallest entry and is merged again, a chain of 255 levels.
// Codes far beyond the decoding table and any register, restored by the
// walk alone.
int Depth(const CodeNode* node)
{
    if (node->zeroChild == nullptr) return 0;
    return 1 + std::max(Depth(node->zeroChild), Depth(node->oneChild));
}

TEST(Coding, DeepTreesDecodeTheSameByEveryKernel)
{
    CountTable counts{};
    counts.fill(0x40000000);
    BuildTree(counts);
    EXPECT_EQ(Depth(root), 255);
    std::mt19937 random(9);
    std::vector<uint8_t> stream(20000);
    for (uint8_t& b : stream) b = static_cast<uint8_t>(random() % 8 == 0 ? random() : 0xFF);
    static DecodeTables tables;
    BuildDecodeTables(root, &tables);
    int joins = 0;
    for (PackMethod model : {Normal, Variation}) {
        std::mt19937 split(3);
        const std::vector<uint8_t> plain = DecodePlain(model, stream, &split);
        ASSERT_EQ(DecodePieces(tables, model, stream, split), plain);
        for (int lanes = 2; lanes <= maxLanes; ++lanes) {
            ASSERT_EQ(DecodeInLanes(tables, model, stream, lanes, split), plain) << "lanes " << lanes;
        }
        ASSERT_EQ(DecodeJoined(tables, model, stream, 700, 64, &joins), plain);
    }
}

} // namespace
