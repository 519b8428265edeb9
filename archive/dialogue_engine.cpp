#include "archive/dialogue_engine.h"

#include <cstring>

#include "archive/destination.h"
#include "archive/gauge.h"
#include "archive/sites.h"
#include "huffman/code_tree.h"
#include "platform/error_codes.h"
#include "platform/fatal.h"

namespace {

vx_context* context = nullptr;

// The first failure one of the dialogue's own hooks met: its runtime code
// and call site. The engine's step then stops and returns.
struct Pending {
    int code;
    Site site;
};
Pending pending = {0, 0};

vx_status Record(int code, Site site)
{
    if (code == 0) return statusOk;
    pending = Pending{code, site};
    return Failed(VX_ERROR_STOPPED);
}

// Ends the run for a failed engine step: at the site one of the hooks
// recorded, else at readSite for the engine's own reads and memory.
[[noreturn]] void Fail(const vx_status& status, Site readSite)
{
    if (pending.code != 0) FatalError(pending.code, pending.site);
    if (status.code == VX_ERROR_MEMORY) FatalError(ErrorNodeAllocation, readSite);
    FatalError(status.sys_errno != 0 ? RuntimeCodeOf(status.sys_errno, IoKind::Reads) : 162, readSite);
}

// ---- the gauge as the engine's progress ----

struct Gauge {
    FileHandle input;    // the file the gauge follows
    int64_t headBytes;   // input bytes before the data (an archive's head)
    int64_t drawn;       // data bytes up to the last draw at a 10000-byte mark
    int64_t size;        // the input's size from the last query
    bool askArchiveSize; // the restore's start asks the archive's size
    EngineInput* engineInput;
};
Gauge gauge;

vx_status StartGaugeHook(void*)
{
    StartGauge();
    if (gauge.askArchiveSize) {
        int64_t size = 0;
        if (vx_status s = Record(FileSize(gauge.input, &size), siteUnpackArchiveSize); s.code != VX_OK)
            return s;
        gauge.engineInput->size = size > gauge.headBytes ? size - gauge.headBytes : 0;
    }
    return statusOk;
}

// The gauge's size query, once per large block.
vx_status ArrivedHook(void*)
{
    return Record(FileSize(gauge.input, &gauge.size), siteGaugeSize);
}

// A draw at every multiple of 10000 data bytes consumed, and once more at the
// end (the last block was short): where the plain passes draw, with the
// position each of those draws saw. A large block's draws go out at once.
vx_status AdvancedHook(void*, int64_t consumed, bool atEnd)
{
    constexpr int64_t drawEvery = 10000;
    for (int64_t at = (gauge.drawn / drawEvery + 1) * drawEvery; at <= consumed; at += drawEvery) {
        if (vx_status s = Record(QueueGaugeCells(gauge.headBytes + at, gauge.size), siteGaugeRedraw);
            s.code != VX_OK) {
            return s;
        }
    }
    if (atEnd) {
        if (vx_status s = Record(QueueGaugeCells(gauge.headBytes + consumed, gauge.size), siteGaugeRedraw);
            s.code != VX_OK) {
            return s;
        }
    }
    gauge.drawn = consumed;
    return Record(FlushGaugeCells(), siteGaugeRedraw);
}

EngineProgress GaugeFor(FileHandle input, int64_t headBytes, bool askArchiveSize, EngineInput* engineInput)
{
    gauge = Gauge{input, headBytes, 0, 0, askArchiveSize, engineInput};
    return EngineProgress{StartGaugeHook, ArrivedHook, AdvancedHook, nullptr};
}

// ---- the output ----

// The plain passes write 10000-byte blocks, each full one at one call site
// and the last, partial one at another. The engine writes any amounts; a
// failure is reported at the site of the plain write that would have held
// the first byte of the failed one.
struct Sink {
    FileHandle file;
    int64_t written;
    int64_t finalFrom; // packing: bytes from here on are the last partial block's
    Site blockSite;    // a stored archive's data
    uint8_t held[10000];
    size_t heldCount;
};
Sink sink;

// Every write of restored bytes of a coded archive, in one place: the runs
// one behind the other, in calls of up to writeCallBytes.
vx_status WriteAt(const ByteRun* runs, int count, Site site)
{
    for (int from = 0; from < count;) {
        size_t bytes = 0;
        const int n = RunsForCall(runs + from, count - from, count - from, &bytes);
        if (bytes > 0) {
            if (vx_status s = Record(WriteRuns(sink.file, runs + from, n), site); s.code != VX_OK) return s;
            sink.written += static_cast<int64_t>(bytes);
        }
        from += n;
    }
    return statusOk;
}

// Packing: bytes before finalFrom are written (and fail) at the full
// blocks' site, the rest in a write of its own at the final block's.
vx_status WritePacked(void*, const uint8_t* bytes, size_t n)
{
    size_t before = 0;
    if (sink.written < sink.finalFrom) {
        const int64_t room = sink.finalFrom - sink.written;
        before = room < static_cast<int64_t>(n) ? static_cast<size_t>(room) : n;
    }
    if (before > 0) {
        if (vx_status s = Record(WriteBytes(sink.file, bytes, before), sitePackFullBlock); s.code != VX_OK) {
            return s;
        }
        sink.written += static_cast<int64_t>(before);
    }
    if (n == before) return statusOk;
    if (vx_status s = Record(WriteBytes(sink.file, bytes + before, n - before), sitePackFinalPart);
        s.code != VX_OK) {
        return s;
    }
    sink.written += static_cast<int64_t>(n - before);
    return statusOk;
}

// A stored archive's data, packed or restored: every write at one site.
vx_status WriteStored(void*, const uint8_t* bytes, size_t n)
{
    if (vx_status s = Record(WriteBytes(sink.file, bytes, n), sink.blockSite); s.code != VX_OK) return s;
    sink.written += static_cast<int64_t>(n);
    return statusOk;
}

// Restoring a coded archive: the runs the engine gives go out together as
// far as they complete 10000-byte blocks, behind the bytes held from the
// runs before; the rest is held until its block is full, so that a failed
// write tells a full block (0020) from the last, partial one (0021).
vx_status WriteRestoredParts(void*, const EnginePart* parts, int count, size_t* written)
{
    constexpr size_t block = sizeof sink.held;
    *written = 0;
    const size_t heldBefore = sink.heldCount;
    size_t total = heldBefore;
    for (int k = 0; k < count; ++k) total += parts[k].n;
    const size_t whole = total / block * block;
    int k = 0;
    size_t at = 0; // the next byte to take: byte at of part k
    if (whole > 0) {
        ByteRun runs[1 + mostEngineParts];
        int used = 0;
        runs[used++] = ByteRun{sink.held, sink.heldCount};
        for (size_t left = whole - sink.heldCount; left > 0;) {
            const size_t take = parts[k].n - at < left ? parts[k].n - at : left;
            runs[used++] = ByteRun{parts[k].bytes + at, take};
            left -= take;
            at += take;
            if (at == parts[k].n) {
                ++k;
                at = 0;
            }
        }
        if (vx_status s = WriteAt(runs, used, siteUnpackFullBlock); s.code != VX_OK) return s;
        sink.heldCount = 0;
    }
    for (; k < count; ++k, at = 0) {
        std::memcpy(sink.held + sink.heldCount, parts[k].bytes + at, parts[k].n - at);
        sink.heldCount += parts[k].n - at;
    }
    // Held bytes count as written: they go out, or the run ends.
    *written = total - heldBefore;
    return statusOk;
}

vx_status WriteRestored(void* context, const uint8_t* bytes, size_t n)
{
    const EnginePart part{bytes, n};
    size_t written = 0;
    return WriteRestoredParts(context, &part, 1, &written);
}

// The held bytes go out when the restore's output is complete: at the full
// blocks' site when the stream went on to fill their block, as the plain
// pass writes a block the moment it is full, else as the last, partial one.
vx_status EndRestored(void*, uint64_t decoded)
{
    if (sink.heldCount == 0) return statusOk;
    const uint64_t blockEnd = static_cast<uint64_t>(sink.written) + sizeof sink.held;
    const size_t n = sink.heldCount;
    sink.heldCount = 0;
    const ByteRun run{sink.held, n};
    return WriteAt(&run, 1, decoded >= blockEnd ? siteUnpackFullBlock : siteUnpackFinalPart);
}

// A coded archive's restore into a regular file, which ends with exactly
// its stored size: that room is reserved, once the archive's size (asked
// at the start) shows the stream can hold it. Every code takes at least a
// bit, but a lone leaf's, which takes none.
struct RestoreRoom {
    int64_t bytes; // 0: none to reserve
    bool lone;
};
RestoreRoom restoreRoom;

vx_status StartRestoreHook(void* user)
{
    if (vx_status s = StartGaugeHook(user); s.code != VX_OK) return s;
    const int64_t streamBytes = gauge.engineInput->size;
    if (restoreRoom.bytes > 0 && (restoreRoom.lone || (restoreRoom.bytes + 7) / 8 <= streamBytes))
        ReserveDestinationRoom(sink.file, restoreRoom.bytes);
    return statusOk;
}

} // namespace

vx_context* DialogueContext()
{
    if (context == nullptr) {
        context = vx_create();
        if (context == nullptr) FatalError(ErrorNodeAllocation, sitePackReadBlock);
    }
    return context;
}

void MeasureForDialogue(FileHandle source, SourceMeasure* measure)
{
    *measure = SourceMeasure{};
    // The pass asks the size itself, untested like its reads.
    int64_t size = 0;
    NoteError(FileSize(source, &size));
    if (pendingError != 0) return;
    const EngineInput input{source.fd, nullptr, 0, size, false};
    const vx_status s = MeasureSource(DialogueContext(), input, measure);
    if (s.code == VX_ERROR_MEMORY) NoteError(ErrorNodeAllocation);
    if (s.code != VX_OK && s.code != VX_ERROR_MEMORY) NoteError(RuntimeCodeOf(s.sys_errno, IoKind::Reads));
}

void PackForDialogue(FileHandle source, FileHandle output, const ArchiveHeader& header, int64_t sourceSize,
                     const CodeTable& codes)
{
    pending = Pending{0, 0};
    const bool stored = header.method == NonCompression;
    int64_t streamBits = 0;
    for (int s = 0; s < 256 && !stored; ++s) {
        if (header.counts[s] > 0) streamBits += int64_t{codes[s].length} * header.counts[s];
    }
    const int64_t streamBytes = streamBits / 8 + 1;
    sink.file = output;
    sink.written = 0;
    sink.finalFrom = (streamBytes - 1) / 10000 * 10000;
    sink.blockSite = sitePackStoreBlock;
    sink.heldCount = 0;
    // The archive's size is known to the byte.
    ReserveDestinationRoom(output,
                           stored ? int64_t{headSize} + sourceSize : int64_t{codedHeadSize} + streamBytes);
    EngineInput input{source.fd, nullptr, 0, sourceSize, false};
    const EngineProgress progress = GaugeFor(source, 0, false, &input);
    const vx_status s = WriteArchiveData(
        DialogueContext(), input, EngineOutput{stored ? WriteStored : WritePacked, nullptr, nullptr, nullptr},
        header, sourceSize, codes, progress);
    if (s.code == VX_ERROR_CHANGED) {
        // Nothing that passes for an archive may stay behind. A pipe or a
        // device cannot be cut; its reader never got the final byte.
        bool regular = false;
        Must(IsRegularFile(output, &regular), sitePackCutChanged);
        if (regular) {
            Must(SetPosition(output, 0), sitePackCutChanged);
            Must(FixLength(output), sitePackCutChanged);
        }
        FatalError(ErrorSourceChanged, sitePackSourceChanged);
    }
    if (s.code != VX_OK) Fail(s, sitePackReadBlock);
}

void UnpackForDialogue(FileHandle archive, FileHandle output, const ArchiveHeader& header, int64_t headBytes,
                       bool* damaged)
{
    pending = Pending{0, 0};
    const bool coded = header.method != NonCompression;
    bool regular = true;
    if (coded) Must(IsRegularFile(output, &regular), siteUnpackDestinationKind);
    sink.file = output;
    sink.written = 0;
    sink.finalFrom = INT64_MAX;
    sink.blockSite = siteUnpackStoreBlock;
    sink.heldCount = 0;
    // A lone leaf restores exactly the stored size, as the plain pass does; a
    // stream decodes on to the end of the stored size's 10000-byte block, so
    // that it is known whether the stream fills that block.
    const int64_t kept = (!coded || header.sourceSize < 0 || root == nullptr) ? 0 : header.sourceSize;
    const bool lone = root != nullptr && root->zeroChild == nullptr;
    uint64_t decodeTo = static_cast<uint64_t>(kept);
    if (!lone && kept % 10000 != 0) decodeTo = static_cast<uint64_t>(kept - kept % 10000 + 10000);
    EngineInput input{archive.fd, nullptr, headBytes, -1, false};
    EngineProgress progress = GaugeFor(archive, headBytes, coded, &input);
    restoreRoom = RestoreRoom{regular ? kept : 0, lone};
    if (coded) progress.start = StartRestoreHook;
    const EngineOutput out = coded ? EngineOutput{WriteRestored, EndRestored, nullptr, WriteRestoredParts}
                                   : EngineOutput{WriteStored, nullptr, nullptr, nullptr};
    RestoreResult result;
    const vx_status s =
        RestoreArchiveData(DialogueContext(), input, out, header, decodeTo, progress, &result, nullptr);
    if (s.code != VX_OK) Fail(s, siteUnpackReadBlock);
    *damaged = result.damaged;
    if (!coded) return;
    if (regular) {
        // Lengthened with zeros when the stream ran out. Room reserved for
        // what the stream did not restore goes back first, so that those
        // zeros take no disk.
        if (result.damaged) GiveBackDestinationRoom();
        Must(SetPosition(output, kept), siteUnpackSetLength);
        Must(FixLength(output), siteUnpackFixLength);
        return;
    }
    // A pipe or a device cannot be lengthened: it gets the zeros.
    static const uint8_t zeros[65536] = {};
    int64_t written = static_cast<int64_t>(result.written);
    while (written < kept) {
        const int64_t left = kept - written;
        const size_t n = left < static_cast<int64_t>(sizeof zeros) ? static_cast<size_t>(left) : sizeof zeros;
        Must(WriteBytes(output, zeros, n), siteUnpackZeroFill);
        written += static_cast<int64_t>(n);
    }
}

void SetEngineThreads(int threads)
{
    vx_set_threads(DialogueContext(), threads);
}

void SetEngineTuning(const EngineTuning& tuning)
{
    SetEngineTuning(DialogueContext(), tuning);
}
