// Fuzz target: the engine against the reference passes, byte for byte.
//
// The first bytes choose the engine's threads and block sizes, small enough
// that even short inputs are split into many blocks, chunks and pieces, and
// that pieces join, or fail to join, inside tiny windows. Then:
// - the rest of the input, taken as a source, is packed by Pack and by
//   PackPlain: the same console, the same archive, the same fatal report;
// - that archive, damaged as the input says (a bit flipped, cut, bytes
//   appended), and the rest of the input taken as an archive itself, are
//   restored by Unpack and by UnpackPlain: the same console, the same
//   restored bytes, the same fatal report.
// A stored sourceSize above 1 MiB is taken modulo 2^20 + 1, as the unpack
// target does: the restored bytes stay small whatever the input claims.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_header.h"
#include "archive/dialogue_engine.h"
#include "archive/engine.h"
#include "fuzz/in_process.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Outcomes {
    InProcessRun run;
    bool exists;
    Bytes destination;
};

void RequireSame(const Outcomes& engine, const Outcomes& reference, const char* what)
{
    Require(engine.run.console == reference.run.console, what);
    Require(engine.run.fatal == reference.run.fatal, what);
    Require(engine.run.code == reference.run.code, what);
    Require(engine.exists == reference.exists, what);
    Require(engine.destination == reference.destination, what);
}

using Operation = InProcessRun (*)(const std::string& source, const std::string& destination);

// Writes input to a file, runs operation on it, and reads what it left.
Outcomes Operate(Operation operation, const Bytes& input)
{
    const std::string from = WorkPath("input");
    const std::string to = WorkPath("output");
    Require(WriteAll(from, input.data(), input.size()), "the input can be written");
    RemoveTree(to);
    Outcomes o;
    o.run = operation(from, to);
    Require(!o.run.refused, "the size kept below the restore cap");
    o.exists = Exists(to);
    if (o.exists) Require(ReadAll(to, o.destination), "the output can be read");
    return o;
}

void CompareRestore(Bytes archive)
{
    if (archive.size() >= codedHeadSize && archive[4] < 2 && archive[5] == 0) {
        int32_t size = 0;
        std::memcpy(&size, archive.data() + 1030, 4);
        if (size > (1 << 20)) size %= (1 << 20) + 1;
        std::memcpy(archive.data() + 1030, &size, 4);
    }
    const Outcomes reference = Operate(RunUnpackPlain, archive);
    const Outcomes engine = Operate(RunUnpack, archive);
    RequireSame(engine, reference, "Unpack and UnpackPlain restore alike");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 6) return 0;
    SetEngineThreads(2 + data[0] % 4);
    SetEngineTuning(EngineTuning{
        static_cast<size_t>(64 + data[1] * 64),            // packBlockBytes
        static_cast<size_t>(16 + data[2] * 16),            // unpackBlockBytes
        1,                                                 // parallelFrom
        static_cast<size_t>(1 + (data[3] ^ data[4]) % 40), // joinWindowBytes
    });
    const uint8_t damage = data[5];
    const Bytes input(data + 6, data + size);

    const Outcomes reference = Operate(RunPackPlain, input);
    const Outcomes engine = Operate(RunPack, input);
    RequireSame(engine, reference, "Pack and PackPlain write alike");

    Bytes archive = reference.destination;
    CompareRestore(archive);
    if (!archive.empty()) {
        // One damage of the packed archive, chosen by the input.
        const size_t at = (static_cast<size_t>(damage) * 131 + input.size()) % archive.size();
        switch (damage % 3) {
        case 0: archive[at] ^= static_cast<uint8_t>(1u << (damage % 8)); break;
        case 1: archive.resize(at); break;
        default: archive.insert(archive.end(), input.begin(), input.end()); break;
        }
        CompareRestore(archive);
    }
    CompareRestore(input);
    SetEngineTuning(EngineTuning{0, 0, 0, 0});
    SetEngineThreads(0);
    return 0;
}
