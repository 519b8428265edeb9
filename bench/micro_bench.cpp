// Micro benchmarks of the coder's inner procedures, each fast form beside its
// plain reference form: counting, tree building, code assignment, coding and
// decoding. Blocks are BufferSize bytes, as the packer and unpacker use them.
//
// Data: "text" is the machine's licence texts (/usr/share/common-licenses),
// or generated words where they are missing; "signal" is a smooth 8-bit wave
// with a little noise, the kind of source the Variation model is for.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "archive/archive_header.h"
#include "archive/fingerprint.h"
#include "huffman/chunk_coder.h"
#include "huffman/code_tree.h"
#include "huffman/piece_decoder.h"
#include "huffman/symbol_counts.h"
#include "platform/files.h"
#include "tests/reference/buffers.h"
#include "tests/reference/decoder.h"
#include "tests/reference/encoder.h"

namespace {

constexpr size_t dataSize = 1 << 20;

enum DataKind { Text = 0, Signal = 1 };
const char* const kindNames[] = {"text", "signal"};

std::vector<uint8_t> GeneratedWords(size_t size)
{
    static const char* const words[] = {
        "the",        "of",     "and",    "to",    "in",    "a",          "is",       "that",    "for",
        "it",         "as",     "with",   "be",    "on",    "not",        "this",     "by",      "are",
        "or",         "from",   "at",     "which", "an",    "program",    "software", "License", "copy",
        "distribute", "modify", "source", "code",  "terms", "conditions", "warranty", "Work",    "under",
        "any",        "such",   "you",    "may",   "must",  "of this",    "file",
    };
    std::mt19937 rng(12345u);
    std::vector<uint8_t> out;
    size_t column = 0;
    while (out.size() < size) {
        const char* w = words[rng() % std::size(words)];
        std::string piece = w;
        piece += (rng() % 11 == 0) ? ". " : " ";
        out.insert(out.end(), piece.begin(), piece.end());
        column += piece.size();
        if (column > 70) {
            out.push_back('\n');
            column = 0;
        }
    }
    out.resize(size);
    return out;
}

std::vector<uint8_t> LicenceText(size_t size)
{
    std::vector<uint8_t> out;
    const std::filesystem::path folder = "/usr/share/common-licenses";
    std::error_code error;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    while (!files.empty() && out.size() < size) {
        for (const auto& path : files) {
            std::ifstream in(path, std::ios::binary);
            out.insert(out.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    if (out.size() < size) return GeneratedWords(size);
    out.resize(size);
    return out;
}

std::vector<uint8_t> SmoothSignal(size_t size)
{
    std::mt19937 rng(777u);
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; ++i) {
        double t = static_cast<double>(i);
        double wave = 124 + 70 * std::sin(t * 2 * std::numbers::pi / 4801) +
                      40 * std::sin(t * 2 * std::numbers::pi / 77777 + 1.0) +
                      10 * std::sin(t * 2 * std::numbers::pi / 997);
        out[i] = static_cast<uint8_t>(static_cast<int>(wave) + static_cast<int>(rng() % 4));
    }
    return out;
}

const std::vector<uint8_t>& Data(DataKind kind)
{
    static const std::vector<uint8_t> text = LicenceText(dataSize);
    static const std::vector<uint8_t> signal = SmoothSignal(dataSize);
    return kind == Text ? text : signal;
}

// The model each data kind is packed with by the program.
PackMethod ModelOf(DataKind kind)
{
    return kind == Text ? Normal : Variation;
}

CountTable CountsOf(PackMethod model, const std::vector<uint8_t>& bytes)
{
    CountTable counts{};
    uint8_t previous = 0;
    CountBlockPlain(model, bytes.data(), bytes.size(), counts, previous);
    return counts;
}

// Builds the tree and code table of the whole data set under model, as the
// statistics pass does.
void PrepareCodes(PackMethod model, const std::vector<uint8_t>& bytes)
{
    ReleaseTrees();
    BuildTree(CountsOf(model, bytes));
    currentCode = CodeEntry{0, 0};
    AssignCodes(root);
}

FileHandle OpenNull()
{
    FileHandle sink;
    if (OpenForCreate(MakeFileName("/dev/null"), &sink) != 0) {
        std::fprintf(stderr, "micro_bench: cannot open /dev/null\n");
        std::exit(1);
    }
    return sink;
}

std::string ScratchPath()
{
    // TMPDIR, else /tmp: never memory-backed by default.
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path folder = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    return (folder / "vexlan_micro_bench.arc").string();
}

// The coded stream of the whole data set, from the plain coder.
std::vector<uint8_t> CodedStream(PackMethod model, const std::vector<uint8_t>& bytes)
{
    const std::string path = ScratchPath();
    FileHandle file;
    if (OpenForCreate(MakeFileName(path.c_str()), &file) != 0 || EmptyFile(file) != 0) {
        std::fprintf(stderr, "micro_bench: cannot create %s\n", path.c_str());
        std::exit(1);
    }
    StartEncoding();
    for (size_t at = 0; at < bytes.size(); at += BufferSize) {
        EncodeBlockPlain(model, bytes.data() + at, std::min(BufferSize, bytes.size() - at), file);
    }
    FinishEncoding(file);
    CloseFile(&file);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> coded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    return coded;
}

using CountForm = void (*)(ByteModel, const uint8_t*, size_t, CountTable&, uint8_t&);
using CodeForm = void (*)(PackMethod, const uint8_t*, size_t, FileHandle);

void RunCount(benchmark::State& state, CountForm count)
{
    const auto model = static_cast<PackMethod>(state.range(0));
    const auto kind = static_cast<DataKind>(state.range(1));
    const std::vector<uint8_t>& bytes = Data(kind);
    CountTable counts{};
    uint8_t previous = 0;
    size_t at = 0;
    for (auto _ : state) {
        count(model, bytes.data() + at, BufferSize, counts, previous);
        benchmark::ClobberMemory();
        at += BufferSize;
        if (at + BufferSize > bytes.size()) at = 0;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BufferSize));
    state.SetLabel(std::string(model == Normal ? "Normal " : "Variation ") + kindNames[kind]);
}

void BM_CountBlockPlain(benchmark::State& state)
{
    RunCount(state, CountBlockPlain);
}
void BM_CountBlock(benchmark::State& state)
{
    RunCount(state, CountBlock);
}

void CountArgs(benchmark::internal::Benchmark* b)
{
    for (int kind : {Text, Signal}) {
        for (int model : {Normal, Variation}) b->Args({model, kind});
    }
}
BENCHMARK(BM_CountBlockPlain)->Apply(CountArgs);
BENCHMARK(BM_CountBlock)->Apply(CountArgs);

// The chunk fingerprint both packing passes take, on chunks of the engine's
// size: its cost beside counting (the counting pass) and coding.
void BM_Fingerprint(benchmark::State& state)
{
    const std::vector<uint8_t>& bytes = Data(Text);
    constexpr size_t chunk = 128 * 1024;
    size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Fingerprint(bytes.data() + at, chunk));
        at += chunk;
        if (at + chunk > bytes.size()) at = 0;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
}
BENCHMARK(BM_Fingerprint);

// Text counts with every missing symbol given a count of 1, so the tree has
// all 256 leaves; range(0) = 0 keeps the text's own leaves only.
CountTable TreeCounts(bool allLeaves)
{
    CountTable counts = CountsOf(Normal, Data(Text));
    if (allLeaves) {
        for (int32_t& c : counts) {
            if (c == 0) c = 1;
        }
    }
    return counts;
}

using TreeForm = void (*)(const CountTable&);

void RunBuildTree(benchmark::State& state, TreeForm build)
{
    const CountTable counts = TreeCounts(state.range(0) != 0);
    int leaves = 0;
    for (int32_t c : counts) leaves += c > 0;
    for (auto _ : state) {
        build(counts);
        benchmark::DoNotOptimize(root);
        // Nodes are never freed by the program; releasing them here keeps
        // the benchmark's memory flat and costs one free per tree.
        ReleaseTrees();
    }
    state.SetLabel(std::to_string(leaves) + " leaves");
}
void BM_BuildTreePlain(benchmark::State& state)
{
    RunBuildTree(state, BuildTreePlain);
}
void BM_BuildTree(benchmark::State& state)
{
    RunBuildTree(state, BuildTree);
}
BENCHMARK(BM_BuildTreePlain)->Arg(1)->Arg(0);
BENCHMARK(BM_BuildTree)->Arg(1)->Arg(0);

void BM_AssignCodes(benchmark::State& state)
{
    ReleaseTrees();
    BuildTree(TreeCounts(state.range(0) != 0));
    for (auto _ : state) {
        currentCode = CodeEntry{0, 0};
        AssignCodes(root);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_AssignCodes)->Arg(1)->Arg(0);

void RunEncode(benchmark::State& state, CodeForm encode)
{
    const auto kind = static_cast<DataKind>(state.range(0));
    const PackMethod model = ModelOf(kind);
    const std::vector<uint8_t>& bytes = Data(kind);
    PrepareCodes(model, bytes);
    FileHandle sink = OpenNull();
    StartEncoding();
    size_t at = 0;
    for (auto _ : state) {
        encode(model, bytes.data() + at, BufferSize, sink);
        at += BufferSize;
        if (at + BufferSize > bytes.size()) at = 0;
    }
    benchmark::ClobberMemory();
    CloseFile(&sink);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BufferSize));
    state.SetLabel(std::string(model == Normal ? "Normal " : "Variation ") + kindNames[kind]);
}

void BM_EncodeBlockPlain(benchmark::State& state)
{
    RunEncode(state, EncodeBlockPlain);
}
BENCHMARK(BM_EncodeBlockPlain)->Arg(Text)->Arg(Signal);

// The engine's coding kernel on chunks of 64 KiB, as one thread codes them.
void BM_EncodeChunk(benchmark::State& state)
{
    const auto kind = static_cast<DataKind>(state.range(0));
    const PackMethod model = ModelOf(kind);
    const std::vector<uint8_t>& bytes = Data(kind);
    PrepareCodes(model, bytes);
    const unsigned longest = LongestCode(codeTable, CountsOf(model, bytes));
    constexpr size_t chunk = 64 * 1024;
    std::vector<uint8_t> out(EncodeRoom(uint64_t{chunk} * 64));
    size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(EncodeChunk(codeTable, longest, model, at == 0 ? 0 : bytes[at - 1],
                                             bytes.data() + at, chunk, out.data()));
        benchmark::ClobberMemory();
        at += chunk;
        if (at + chunk > bytes.size()) at = 0;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
    state.SetLabel(std::string(model == Normal ? "Normal " : "Variation ") + kindNames[kind]);
}
BENCHMARK(BM_EncodeChunk)->Arg(Text)->Arg(Signal);

// Decodes the coded stream in BufferSize blocks; bytes processed are the
// restored (source) bytes, so the figure compares with the coding one.
void RunDecode(benchmark::State& state, CodeForm decode)
{
    const auto kind = static_cast<DataKind>(state.range(0));
    const PackMethod model = ModelOf(kind);
    const std::vector<uint8_t>& bytes = Data(kind);
    PrepareCodes(model, bytes);
    const std::vector<uint8_t> coded = CodedStream(model, bytes);
    FileHandle sink = OpenNull();
    StartDecoding();
    size_t at = 0;
    for (auto _ : state) {
        const size_t n = std::min(BufferSize, coded.size() - at);
        decode(model, coded.data() + at, n, sink);
        at += n;
        // Back to the stream's start without StartDecoding, whose table
        // build is not part of the block loop: the walk goes on from where
        // it stands, and any bits decode in a full tree, so the work per
        // block is the same (the bytes restored after the wrap are not the
        // source's, which nothing reads).
        if (at == coded.size()) at = 0;
    }
    benchmark::ClobberMemory();
    CloseFile(&sink);
    state.SetBytesProcessed(static_cast<int64_t>(restoredCount));
    state.counters["bits/byte"] = 8.0 * static_cast<double>(coded.size()) / static_cast<double>(bytes.size());
    state.SetLabel(std::string(model == Normal ? "Normal " : "Variation ") + kindNames[kind]);
}

void BM_DecodeBlockPlain(benchmark::State& state)
{
    RunDecode(state, DecodeBlockPlain);
}
BENCHMARK(BM_DecodeBlockPlain)->Arg(Text)->Arg(Signal);

// The engine's decoding kernel on pieces of 64 KiB of coded stream, the walk
// carried from piece to piece.
void BM_DecodePiece(benchmark::State& state)
{
    const auto kind = static_cast<DataKind>(state.range(0));
    const PackMethod model = ModelOf(kind);
    const std::vector<uint8_t>& bytes = Data(kind);
    PrepareCodes(model, bytes);
    const std::vector<uint8_t> coded = CodedStream(model, bytes);
    static DecodeTables tables;
    BuildDecodeTables(root, &tables);
    constexpr size_t piece = 64 * 1024;
    std::vector<uint8_t> out(DecodeRoom(piece));
    WalkState walk{root, 0};
    size_t at = 0;
    int64_t restored = 0;
    for (auto _ : state) {
        const size_t n = std::min(piece, coded.size() - at);
        restored += static_cast<int64_t>(
            DecodePiece(tables, model == Variation, coded.data() + at, n, &walk, out.data()));
        benchmark::ClobberMemory();
        at += n;
        if (at == coded.size()) at = 0;
    }
    state.SetBytesProcessed(restored);
    state.SetLabel(std::string(model == Normal ? "Normal " : "Variation ") + kindNames[kind]);
}
BENCHMARK(BM_DecodePiece)->Arg(Text)->Arg(Signal);

// The interleaved kernel: range(1) pieces of 64 KiB decoded at once, each
// from the root (what a lane decodes from a guessed start), with range(2)
// the tally of what they restore (as a restore's check takes it) or none.
void BM_DecodePieces(benchmark::State& state)
{
    const auto kind = static_cast<DataKind>(state.range(0));
    const int lanes = static_cast<int>(state.range(1));
    const bool tally = state.range(2) != 0;
    const PackMethod model = ModelOf(kind);
    const std::vector<uint8_t>& bytes = Data(kind);
    PrepareCodes(model, bytes);
    const std::vector<uint8_t> coded = CodedStream(model, bytes);
    static DecodeTables tables;
    BuildDecodeTables(root, &tables);
    constexpr size_t piece = 64 * 1024;
    std::vector<std::vector<uint8_t>> out(static_cast<size_t>(lanes),
                                          std::vector<uint8_t>(DecodeRoom(piece)));
    int64_t restored = 0;
    size_t at = 0;
    for (auto _ : state) {
        const uint8_t* from[maxLanes];
        size_t n[maxLanes];
        WalkState states[maxLanes];
        uint8_t* into[maxLanes];
        size_t made[maxLanes];
        SymbolTally tallies[maxLanes];
        for (int i = 0; i < lanes; ++i) {
            if (at + piece > coded.size()) at = 0;
            from[i] = coded.data() + at;
            n[i] = piece;
            states[i] = WalkState{root, 0};
            into[i] = out[static_cast<size_t>(i)].data();
            at += piece;
        }
        DecodePieces(tables, model == Variation, lanes, from, n, states, into, made,
                     tally ? tallies : nullptr);
        for (int i = 0; i < lanes; ++i) restored += static_cast<int64_t>(made[i]);
        benchmark::DoNotOptimize(tallies);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(restored);
    state.SetLabel(std::string(model == Normal ? "Normal " : "Variation ") + kindNames[kind]);
}
BENCHMARK(BM_DecodePieces)->ArgsProduct({{Text, Signal}, {1, 2, 3, 4}, {0, 1}});

} // namespace

BENCHMARK_MAIN();
