// Writes the starting corpora of the fuzz targets:
//   fuzz_make_corpus DIRECTORY   (normally fuzz/corpus)
// Archives come from the real packer run in-process; the damaged ones are
// those archives with one change made here. fuzz/corpus/README.md explains
// every file. The output is the same on every run.
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fuzz/in_process.h"
#include "little_endian.h"
#include "sources.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Set by main before any corpus function runs; Emit builds its paths from it.
std::string outDirectory;

// The result of mkdir is ignored because the directory already exists from a target's second file
// on. A directory that could not be made shows up as a failed write in the Require below.
void Emit(const char* target, const char* name, const Bytes& bytes)
{
    std::string dir = outDirectory + "/" + target;
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name;
    Require(WriteAll(path, bytes.data(), bytes.size()), "a corpus file can be written");
    std::printf("%-40s %6zu bytes\n", path.c_str(), bytes.size());
}

// Each call reuses the same two work files, so the archive is read into memory before returning.
// RunPack leaves its code tree built, and ResetCore drops it once the bytes are in hand.
Bytes Pack(const Bytes& source)
{
    const std::string sourcePath = WorkPath("source");
    const std::string archivePath = WorkPath("archive");
    Require(WriteAll(sourcePath, source.data(), source.size()), "the source can be written");
    InProcessRun run = RunPack(sourcePath, archivePath);
    Require(!run.fatal, "packing succeeds");
    Bytes archive;
    Require(ReadAll(archivePath, archive), "the archive can be read");
    ResetCore();
    return archive;
}

// The fixed seed keeps the output the same on every run. UnpackCorpus and then RoundTripCorpus
// draw from this one generator, so adding, removing or moving a draw changes every random sample
// after it.
SampleRandom rng{12345};

// n must not exceed bytes.size(), since the end iterator is not checked.
Bytes Prefix(const Bytes& bytes, size_t n)
{
    return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n));
}

// Whole archives come first, then damaged copies of normal. The fixed offsets below follow the
// coded head: signature at 0, method at 4, 256 four-byte counts at 6, sourceSize at 1030, stream
// from 1034.
void UnpackCorpus()
{
    const char* t = "unpack";
    Emit(t, "stored-empty", Pack({}));
    Bytes shortText = SkewedText(100, rng);
    Emit(t, "stored-text", Pack(shortText));
    const Bytes normal = Pack(SkewedText(2000, rng));
    // The edits below write at offsets that exist only in a coded archive, so a sample that came
    // out stored must stop the run here.
    Require(normal[4] == 0, "skewed text is packed with Normal");
    Emit(t, "normal-text", normal);
    const Bytes variation = Pack(SmallStepWalk(2000, rng));
    Require(variation[4] == 1, "a small-step walk is packed with Variation");
    Emit(t, "variation-walk", variation);
    // A single symbol needs no code bits, so 1285 equal bytes is the shortest source that gets
    // coded; 1284 would still be stored.
    Emit(t, "normal-lone-1285", Pack(Bytes(1285, 0x41)));
    Bytes ramp;
    // Each byte is one more than the last, modulo 256, so previous minus current is 255
    // throughout, even for the first byte (0 - 1) and at the wrap (255 - 0). Variation thus sees
    // one lone symbol.
    for (int i = 0; i < 3000; ++i) ramp.push_back(static_cast<uint8_t>(i + 1));
    Emit(t, "variation-lone-3000", Pack(ramp));
    // With zeros both models have a lone symbol and cost nothing; the tie goes to Normal.
    Emit(t, "normal-lone-25000", Pack(Bytes(25000, 0x00)));

    Emit(t, "cut-head-5", Prefix(normal, 5));
    // Ends inside the count table: 600 - 6 = 594 bytes hold 148 whole counts and half of the next.
    Emit(t, "cut-counts-600", Prefix(normal, 600));
    Emit(t, "cut-stream", Prefix(normal, normal.size() - 100));
    Emit(t, "bad-signature", Bytes{'V', 'X', 'P', 'Q', 0, 0, 'x'});
    Emit(t, "method-3", Bytes{'V', 'X', 'P', 'K', 3, 0, 'x'});
    // The method is two bytes, low byte first, so 0, 1 is 256. A reader looking only at the low
    // byte would take it for Normal.
    Emit(t, "method-256", Bytes{'V', 'X', 'P', 'K', 0, 1, 'x'});

    Bytes negative = normal;
    // Read as a signed 32-bit size, this is -1.
    PutLittle32(negative.data() + 1030, 0xFFFFFFFFu);
    Emit(t, "negative-size", negative);
    Bytes longer = normal;
    // The stream still codes 2000 bytes, so it runs out before the claimed 5000.
    PutLittle32(longer.data() + 1030, 5000);
    Emit(t, "size-beyond-stream", longer);
    // A whole coded head plus one stream byte. Only the signature is copied; the method stays 0
    // and all counts stay zero, while the size claims 5 bytes.
    Bytes noCount(1035, 0);
    for (int i = 0; i < 4; ++i) noCount[i] = normal[i];
    PutLittle32(noCount.data() + 1030, 5);
    Emit(t, "no-positive-count", noCount);
    Bytes negativeCounts = normal;
    // Even symbols get counts from -2^31 upward in steps of 14; odd symbols keep their real ones.
    for (size_t s = 0; s < 256; s += 2) PutLittle32(negativeCounts.data() + 6 + 4 * s, 0x80000000u + 7 * s);
    Emit(t, "negative-counts", negativeCounts);
    Bytes flipped = normal;
    // Changes one bit in the stream's byte 20 and leaves the head intact.
    flipped[1034 + 20] ^= 0x10;
    Emit(t, "flipped-stream", flipped);
    Bytes methodFlipped = normal;
    methodFlipped[4] ^= 1;
    Emit(t, "normal-read-as-variation", methodFlipped);
}

// The round-trip target's input: an options byte, then the payload.
Bytes Shaped(uint8_t options, const Bytes& payload)
{
    Bytes input{options};
    input.insert(input.end(), payload.begin(), payload.end());
    return input;
}

Bytes Repeat(uint16_t halfLength, const Bytes& pattern)
{
    // The target doubles this length: 5000 is stored as 0x88, 0x13 and gives 10000 bytes.
    Bytes payload{static_cast<uint8_t>(halfLength), static_cast<uint8_t>(halfLength >> 8)};
    payload.insert(payload.end(), pattern.begin(), pattern.end());
    return payload;
}

void RoundTripCorpus()
{
    const char* t = "round_trip";
    Emit(t, "raw-empty", Shaped(0, {}));
    Emit(t, "raw-text", Shaped(0, SkewedText(200, rng)));
    // This and the next input sit on either side of the stored limit.
    Emit(t, "raw-1284-equal", Shaped(0, Bytes(1284, 'A')));
    Emit(t, "raw-1285-equal", Shaped(0, Bytes(1285, 'A')));
    Emit(t, "raw-text-1500", Shaped(0, SkewedText(1500, rng)));
    Emit(t, "runs-lone", Shaped(1, {255, 'A'}));
    Emit(t, "runs-mixed", Shaped(1, {40, 'a', 3, 'b', 90, 'c', 0, 'd', 12, 'e', 60, 'a', 7, 'f'}));
    Emit(t, "repeat-text-10000", Shaped(2, Repeat(5000, SkewedText(300, rng))));
    Emit(t, "repeat-text-60000", Shaped(2, Repeat(30000, SkewedText(300, rng))));
    Bytes noise;
    for (int i = 0; i < 256; ++i) noise.push_back(static_cast<uint8_t>(NextRandom(rng)));
    Emit(t, "repeat-noise-10000", Shaped(2, Repeat(5000, noise)));
    Emit(t, "repeat-noise-20000", Shaped(2, Repeat(10000, noise)));
    // Options 5 is runs (1) plus differences (4): 4096 differences of 3, a lone symbol for
    // Variation, while the source itself steps through all 256 values.
    Emit(t, "variation-runs-lone", Shaped(5, {255, 3, 255, 3}));
    Emit(t, "variation-repeat", Shaped(6, Repeat(3000, {0, 0, 0, 1, 1, 255, 2, 0, 254, 0})));
    Emit(t, "variation-raw-walk", Shaped(0, SmallStepWalk(2000, rng)));
}

// The code-tree target's input: a mode byte, then the counts.
Bytes Counts8(const std::vector<int8_t>& counts)
{
    Bytes input{2};
    for (int8_t c : counts) input.push_back(static_cast<uint8_t>(c));
    return input;
}

Bytes Counts32(const std::vector<int32_t>& counts)
{
    Bytes input(1 + 4 * counts.size(), 0);
    input[0] = 0;
    for (size_t s = 0; s < counts.size(); ++s)
        PutLittle32(input.data() + 1 + 4 * s, static_cast<uint32_t>(counts[s]));
    return input;
}

void CodeTreeCorpus()
{
    const char* t = "code_tree";
    std::vector<int8_t> small(256, 0);
    small[0x41] = 5, small[0x42] = 2, small[0x43] = 2, small[0x44] = 1, small[0x45] = 1;
    Emit(t, "five-letters", Counts8(small));
    Emit(t, "four-equal", Counts8({7, 7, 7, 7}));
    Emit(t, "three-equal", Counts8({1, 1, 1}));
    Emit(t, "one-positive", Counts8({0, 0, 0, 9}));
    std::vector<int8_t> two(10, 0);
    two[3] = 1, two[9] = 5;
    Emit(t, "two-unequal", Counts8(two));
    two[3] = 5;
    Emit(t, "two-equal", Counts8(two));
    Emit(t, "none-positive", Counts8({0, -1, -128, 0, -5}));
    Emit(t, "all-equal-256", Counts8(std::vector<int8_t>(256, 1)));
    // One symbol short of a full table, so the special first merge for 256 positive counts does
    // not apply.
    std::vector<int8_t> leaves255(256, 3);
    leaves255[17] = 0;
    leaves255[40] = 1;
    Emit(t, "leaves-255", Counts8(leaves255));

    Bytes ascending{1};
    for (int s = 0; s < 256; ++s) {
        // Two bytes per count, low byte first, because the last count, 256, does not fit in one.
        ascending.push_back(static_cast<uint8_t>(s + 1));
        ascending.push_back(static_cast<uint8_t>((s + 1) >> 8));
    }
    Emit(t, "ascending-256", ascending);

    std::vector<int32_t> fibonacci(256, 0);
    int32_t a = 1, b = 1;
    for (int s = 0; s < 46; ++s) {
        fibonacci[static_cast<size_t>(s * 5)] = a;
        int32_t next = a + b;
        a = b;
        b = next;
    }
    Emit(t, "fibonacci-46", Counts32(fibonacci));
    std::vector<int32_t> mixed;
    for (int s = 0; s < 64; ++s) {
        // Cycles through zero or negative counts, counts near the 32-bit maximum, and small ones;
        // two of the huge ones already add up past that maximum.
        mixed.push_back(s % 3 == 0 ? -s * 1000 : s % 3 == 1 ? 0x7FFFFFF0 - s : s);
    }
    Emit(t, "negative-and-huge", Counts32(mixed));
    Bytes nearTop{3};
    for (int s = 0; s < 256; ++s) nearTop.push_back(1);
    Emit(t, "near-top-256", nearTop);
    Bytes nearTopSome{3};
    for (int s = 0; s < 256; ++s) nearTopSome.push_back(static_cast<uint8_t>(s % 3 == 0 ? 0 : s));
    Emit(t, "near-top-wrapping", nearTopSome);
    // 65 counts of 2^31 - 255: the tree is a chain whose deepest leaves lie
    // 64 steps down, the last one on a path of 64 one bits.
    Emit(t, "leaf-at-depth-64", Bytes(66, 0xFF));
}

} // namespace

// The engine against the reference: six bytes of threads and block sizes
// (see parallel_target.cpp), then a source, or an archive.
Bytes Tuned(std::vector<uint8_t> tuning, const Bytes& rest)
{
    tuning.insert(tuning.end(), rest.begin(), rest.end());
    return tuning;
}

Bytes FromString(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

void ParallelCorpus()
{
    const char* t = "parallel";
    // A generator of its own keeps these samples independent of the draws made from rng.
    SampleRandom random{777};
    Emit(t, "empty", Tuned({0, 0, 0, 0, 0, 0}, {}));
    // The target reads this tuning as 3 threads, pack blocks of 64 + 20 * 64 = 1344 bytes, unpack
    // blocks of 16 + 3 * 16 = 64, a join window of 1 + (7 ^ 3) % 40 = 5, and damage 0, a flip of
    // bit 0.
    Emit(t, "text-small-blocks", Tuned({1, 20, 3, 7, 3, 0}, SkewedText(6000, random)));
    Emit(t, "text-tiny-windows", Tuned({3, 2, 1, 0, 0, 1}, SkewedText(3000, random)));
    Emit(t, "walk-variation", Tuned({2, 40, 9, 15, 12, 2}, SmallStepWalk(5000, random)));
    Emit(t, "noise-stored", Tuned({0, 5, 5, 5, 5, 3}, FromString(NoiseBytes(1500, 31))));
    Emit(t, "one-symbol", Tuned({1, 3, 2, 1, 1, 4}, Bytes(2000, 'A')));
    Emit(t, "long-text", Tuned({3, 100, 50, 31, 7, 5}, FromString(TextBytes(12000, 99))));
    // The target packs this archive as a plain source and also restores it directly as an archive.
    Emit(t, "archive-as-input", Tuned({2, 7, 4, 2, 2, 1}, Pack(SkewedText(9000, random))));
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_corpus DIRECTORY\n");
        return 2;
    }
    outDirectory = argv[1];
    // Creates one level only, so the parent must exist; an existing directory is fine.
    mkdir(outDirectory.c_str(), 0755);
    UnpackCorpus();
    RoundTripCorpus();
    CodeTreeCorpus();
    ParallelCorpus();
    return 0;
}
