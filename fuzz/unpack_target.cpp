// Fuzz target: the whole unpacker on arbitrary archive bytes.
//
// The input is written to a file and restored with Unpack, in-process. Checks:
// - fewer than 6 bytes, or a coded head with fewer than 1034 bytes: a fatal
//   report with code 100 and no destination file; no other run is fatal;
// - a rejected head (signature or method): the "iz not a valid archive" line
//   and no destination file;
// - a stored archive: the destination equals the bytes after the 6-byte head;
// - a coded archive: the destination has exactly sourceSize bytes (0 when the
//   size is negative or no count is positive), the bytes that a plain walk of
//   the tree decodes from the stream, cut at sourceSize or followed by zero
//   bytes; the damage line appears exactly when fewer symbols were decoded
//   than sourceSize or sourceSize is negative (all worked out by
//   ExpectUnpack, which also checks the tree and its codes);
// - the console shows the three report lines, then the gauge drawn once per
//   block read (the last drawing full) and its line end, or the failure.
// A stored sourceSize above 1 MiB is taken modulo 2^20 + 1 before the run: a
// lone-leaf archive writes every one of its sourceSize bytes, and gigabytes
// per input would stall the fuzzer without reaching new code. The harness
// refuses heads that claim more than its restore cap; none of these does.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_header.h"
#include "expected_unpack.h"
#include "fuzz/in_process.h"
#include "little_endian.h"
#include "tests/reference/buffers.h"

namespace {

constexpr int32_t sizeCap = 1 << 20;

std::string ReportLines(const std::string& source, const std::string& destination)
{
    return "Unpacking...\r\nSource      : " + source + "\r\nDestination : " + destination + "\r\n";
}

// The gauge after blocks reads of a file read to its end: the start, one
// redraw per block, the last with all ten cells, and the line end. Returns
// the position after that line end.
size_t RequireGauge(const std::string& console, size_t from, size_t blocks)
{
    const std::string start = "Working [          ]";
    Require(console.compare(from, start.size(), start) == 0, "the gauge starts after the report lines");
    size_t end = console.find("\r\n", from);
    Require(end != std::string::npos, "the gauge line ends");
    size_t backspaces = 0;
    for (size_t i = from; i < end; ++i) backspaces += console[i] == '\b';
    Require(backspaces == 12 * blocks, "the gauge is drawn once per block read");
    std::string full(1, '[');
    full.append(10, '\xFE');
    full += ']';
    Require(end >= from + full.size() && console.compare(end - full.size(), full.size(), full) == 0,
            "the last gauge drawing is full");
    return end + 2;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> archive(data, data + size);
    const bool headAccepted =
        size >= headSize && std::memcmp(data, archiveSignature, 4) == 0 && (data[4] | data[5] << 8) <= 2;
    const uint16_t method = size >= headSize ? static_cast<uint16_t>(data[4] | data[5] << 8) : 0;
    const bool coded = headAccepted && method != 2;
    int32_t sourceSize = 0;
    if (coded && size >= codedHeadSize) {
        sourceSize = static_cast<int32_t>(ReadLittle32(&archive[1030]));
        if (sourceSize > sizeCap) {
            sourceSize %= sizeCap + 1;
            PutLittle32(&archive[1030], static_cast<uint32_t>(sourceSize));
        }
    }

    const ExpectedUnpack e = ExpectUnpack(archive.data(), archive.size());
    Require(e.problem.empty(), e.problem.c_str());

    const std::string source = WorkPath("archive");
    const std::string destination = WorkPath("restored");
    RemoveTree(destination);
    Require(WriteAll(source, archive.data(), archive.size()), "the archive can be written");
    InProcessRun run = RunUnpack(source, destination);
    Require(!run.refused, "the size kept below the restore cap");

    const std::string lines = ReportLines(source, destination);
    Require(run.console.compare(0, lines.size(), lines) == 0, "the three report lines come first");
    const bool shortHead = size < headSize || (coded && size < codedHeadSize);
    Require(shortHead == (e.outcome == FatalShortRead), "the expectation and the target agree on a cut head");
    Require(run.fatal == shortHead, "a run is fatal exactly when the head is cut short");
    if (run.fatal) {
        Require(run.code == 100, "a cut head is fatal with code 100");
        Require(run.console == lines, "nothing follows the report lines before a fatal read");
        Require(!Exists(destination), "a cut head creates no destination");
    } else if (!headAccepted) {
        Require(e.outcome == Rejected, "the expectation rejects the head too");
        Require(run.console == lines + "Error : " + source + " iz not a valid archive !\r\n",
                "a rejected head gets its message");
        Require(!Exists(destination), "a rejected head creates no destination");
    } else {
        Require(e.outcome == Restored, "the expectation restores an accepted head");
        const size_t dataStart = coded ? codedHeadSize : headSize;
        const size_t streamSize = size - dataStart;
        std::vector<uint8_t> expected = e.decoded;
        expected.resize(static_cast<size_t>(e.length), 0);
        std::vector<uint8_t> restored;
        Require(ReadAll(destination, restored), "the destination exists");
        Require(restored.size() == expected.size(), "the destination has the expected length");
        Require(restored == expected, "the destination holds the expected bytes");

        size_t tail = RequireGauge(run.console, lines.size(), streamSize / BufferSize + 1);
        const std::string damageLine =
            "Error : " + source + " is damaged, the restored file is incomplete !\r\n";
        Require(run.console.substr(tail) == (e.damaged ? damageLine : std::string()),
                "the damage line follows the gauge exactly when the stream ran out");
    }
    ResetCore();
    return 0;
}
