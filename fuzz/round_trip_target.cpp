// Fuzz target: pack arbitrary data, then unpack the archive.
//
// The first input byte shapes the source from the rest, so that short inputs
// reach the coded methods (sources of 1284 bytes or fewer are always stored):
//   bits 0-1  0: the bytes as they are; 1: runs, each pair (r, b) giving
//             8 * (r + 1) bytes b; 2: the bytes repeated up to the length in
//             the next two bytes (little-endian, times 2); 3: as 0
//   bit 2     the shaped bytes become the differences of the Variation model
//             (byte i = byte i-1 - shaped i), so that model wins
// The source is capped at 64 KiB. Checks:
// - Pack is never fatal and reports the method it wrote;
// - the archive has the expected layout, with the code sizes of both models
//   worked out here from the counts: a source of 1284 bytes or fewer, or one
//   that neither model codes below its size less 1284 bytes, is stored:
//   6 + n bytes, "VXPK" 02 00 and the bytes; otherwise the head carries the
//   cheaper model (a tie goes to Normal), counts computed here, sourceSize n,
//   and a stream of B div 8 + 1 bytes that codes every symbol with its code
//   from the packer's code table, bit 7 first, zero padded;
// - Unpack restores the source exactly, with no message.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <queue>
#include <string>
#include <vector>

#include "archive/archive_header.h"
#include "fuzz/in_process.h"
#include "huffman/symbol_counts.h"

namespace {

constexpr size_t sourceCap = 64 * 1024;

std::vector<uint8_t> ShapeSource(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> shaped;
    if (size == 0) return shaped;
    const uint8_t options = data[0];
    const uint8_t* rest = data + 1;
    size_t n = size - 1;
    switch (options & 3) {
    case 1:
        for (size_t i = 0; i + 1 < n && shaped.size() < sourceCap; i += 2) {
            shaped.insert(shaped.end(), 8 * (size_t{rest[i]} + 1), rest[i + 1]);
        }
        break;
    case 2:
        if (n > 2) {
            size_t length = 2 * (size_t{rest[0]} | size_t{rest[1]} << 8);
            for (size_t i = 0; i < length; ++i) shaped.push_back(rest[2 + i % (n - 2)]);
        }
        break;
    default: shaped.assign(rest, rest + n); break;
    }
    if (shaped.size() > sourceCap) shaped.resize(sourceCap);
    if (options & 4) {
        uint8_t previous = 0;
        for (uint8_t& b : shaped) {
            b = static_cast<uint8_t>(previous - b);
            previous = b;
        }
    }
    return shaped;
}

void CountModel(const std::vector<uint8_t>& source, bool variation, CountTable& counts)
{
    counts.fill(0);
    uint8_t previous = 0;
    for (uint8_t b : source) {
        ++counts[variation ? static_cast<uint8_t>(previous - b) : b];
        previous = b;
    }
}

// Code bits of the model's tree, without building it: the total of a
// Huffman code is the sum of the counts of its merged nodes, whatever the
// tie-breaks. The one twist is a table of 256 positive counts, whose first
// merge joins the second smallest count with the largest; the rest is
// Huffman again. (Counts of a source under 2 GiB never wrap.)
int64_t ModelBits(const CountTable& counts)
{
    std::priority_queue<int64_t, std::vector<int64_t>, std::greater<int64_t>> queue;
    for (int32_t c : counts) {
        if (c > 0) queue.push(c);
    }
    int64_t bits = 0;
    if (queue.size() == 256) {
        std::vector<int64_t> sorted;
        for (int32_t c : counts) sorted.push_back(c);
        std::sort(sorted.begin(), sorted.end());
        const int64_t first = sorted[1] + sorted[255];
        bits += first;
        queue = {};
        for (size_t i = 0; i < 256; ++i) {
            if (i != 1 && i != 255) queue.push(sorted[i]);
        }
        queue.push(first);
    }
    while (queue.size() > 1) {
        int64_t a = queue.top();
        queue.pop();
        int64_t b = queue.top();
        queue.pop();
        bits += a + b;
        queue.push(a + b);
    }
    return bits;
}

// The stream that codes source with table, as the archive format lays it out.
std::vector<uint8_t> ExpectedStream(const std::vector<uint8_t>& source, bool variation,
                                    const CodeTable& table)
{
    std::vector<uint8_t> stream;
    uint8_t pending = 0;
    int filled = 0;
    uint8_t previous = 0;
    for (uint8_t b : source) {
        const CodeEntry& entry = table[variation ? static_cast<uint8_t>(previous - b) : b];
        previous = b;
        for (int bit = entry.length - 1; bit >= 0; --bit) {
            pending = static_cast<uint8_t>(pending << 1 | ((entry.code >> bit) & 1));
            if (++filled == 8) {
                stream.push_back(pending);
                pending = 0;
                filled = 0;
            }
        }
    }
    stream.push_back(static_cast<uint8_t>(pending << (8 - filled)));
    return stream;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> source = ShapeSource(data, size);
    const int64_t n = static_cast<int64_t>(source.size());

    ResetCore();
    CountTable normalCounts;
    CountTable variationCounts;
    CountModel(source, false, normalCounts);
    CountModel(source, true, variationCounts);
    const int64_t normalBits = ModelBits(normalCounts);
    const int64_t variationBits = ModelBits(variationCounts);
    const bool stored = normalBits / 8 + 1284 >= n && variationBits / 8 + 1284 >= n;
    const bool variation = !stored && variationBits < normalBits;
    const CountTable& chosenCounts = variation ? variationCounts : normalCounts;

    const std::string sourcePath = WorkPath("source");
    const std::string archivePath = WorkPath("archive");
    const std::string restoredPath = WorkPath("restored");
    Require(WriteAll(sourcePath, source.data(), source.size()), "the source can be written");
    InProcessRun pack = RunPack(sourcePath, archivePath);
    Require(!pack.fatal, "packing is never fatal");
    const char* methodLine = stored      ? "Using non-compression method...\r\n"
                             : variation ? "Using variation method...\r\n"
                                         : "Using normal method...\r\n";
    Require(Contains(pack.console, methodLine), "the packer announces the expected method");

    std::vector<uint8_t> archive;
    Require(ReadAll(archivePath, archive), "the archive exists");
    Require(archive.size() >= headSize && std::memcmp(archive.data(), archiveSignature, 4) == 0,
            "the archive starts with the signature");
    if (stored) {
        Require(archive.size() == headSize + source.size(), "a stored archive is 6 + n bytes");
        Require(archive[4] == 2 && archive[5] == 0, "a stored archive has method 2");
        Require(std::equal(source.begin(), source.end(), archive.begin() + headSize),
                "a stored archive holds the source unchanged");
    } else {
        Require(archive[4] == (variation ? 1 : 0) && archive[5] == 0,
                "a coded archive carries the cheaper model");
        Require(archive.size() >= codedHeadSize, "a coded archive holds counts and size");
        ArchiveHeader read = {};
        DecodeCountsAndSize(archive.data() + headSize, read);
        Require(read.counts == chosenCounts, "the stored counts are the chosen model's");
        Require(read.sourceSize == n, "the stored size is the source's");
        const int64_t bits = variation ? variationBits : normalBits;
        Require(static_cast<int64_t>(archive.size()) == 1035 + bits / 8,
                "a coded archive is 1035 + B div 8 bytes");
        // The packer leaves the chosen model's codes in codeTable.
        const std::vector<uint8_t> stream = ExpectedStream(source, variation, codeTable);
        Require(std::equal(stream.begin(), stream.end(), archive.begin() + codedHeadSize),
                "the stream codes every symbol with its code, zero padded");
    }

    RemoveTree(restoredPath);
    InProcessRun unpack = RunUnpack(archivePath, restoredPath);
    Require(!unpack.refused, "a source of 64 KiB at most is within the restore cap");
    Require(!unpack.fatal, "unpacking a packed archive is never fatal");
    Require(!Contains(unpack.console, "Error : "), "unpacking a packed archive reports no error");
    std::vector<uint8_t> restored;
    Require(ReadAll(restoredPath, restored), "the restored file exists");
    Require(restored == source, "the restored file equals the source");
    ResetCore();
    return 0;
}
