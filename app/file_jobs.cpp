#include "app/file_jobs.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "app/diagnostics.h"
#include "app/file_names.h"
#include "app/reasons.h"
#include "archive/archive_header.h"
#include "archive/pack.h"
#include "archive/rate.h"
#include "huffman/code_tree.h"
#include "platform/console.h"
#include "platform/error_codes.h"
#include "platform/fatal.h"
#include "platform/file_tree.h"
#include "platform/streams.h"

namespace {

struct Input {
    std::string name;  // as given; "-" for standard input
    std::string shown; // in messages
    bool standard = false;
    FileHandle handle; // what was opened
    FileHandle data;   // what the engine reads: handle, or the spool
    FileFacts facts;   // of handle
};

struct Output {
    std::string name;  // the destination; empty for standard output
    std::string shown; // in messages
    bool standard = false;
    bool inPlace = false; // an existing device or FIFO, written as it is
    FileHandle handle;    // the temporary file, the file in place or standard output
};

// The part of an archive before its data.
struct ArchiveStart {
    ArchiveHeader head = {};
    int64_t headBytes = 0;
    int64_t bits = 0; // coded: the codes' total for the counts
};

const Progress showProgress{ProgressHook, nullptr, nullptr, nullptr};
uint8_t copyBlock[1 << 16];

const char* MethodName(uint16_t method)
{
    switch (method) {
    case Normal: return "normal";
    case Variation: return "variation";
    default: return "stored";
    }
}

// Every file starts clean: no error noted for the file before, and none of
// its trees kept (memory stays bounded over any number of files).
void StartFile()
{
    pendingError = 0;
    ReleaseTrees();
}

// A failed engine step. A failed write is the output's (a full disk, a
// closed pipe), anything else the input's.
void ReportFailure(const Outcome& outcome, int errnoValue, const Input& in, const Output* out)
{
    const bool writing = outcome.code == ErrorShortWrite || outcome.code == 150 || outcome.code == 160 ||
                         (errnoValue == EPIPE && outcome.code == RuntimeCodeOf(EPIPE, IoKind::Changes));
    Complain(writing && out != nullptr ? out->shown : in.shown, ReasonOf(outcome.code, errnoValue));
}

void CloseInput(Input* in)
{
    if (in->data.fd != in->handle.fd) CloseHandle(&in->data);
    if (!in->standard) CloseHandle(&in->handle);
}

// A standard stream as input or output: not closed when the program
// started, and no terminal for an archive unless forced.
bool StandardStreamUsable(const Settings& settings, FileHandle stream, const std::string& shown, bool archive,
                          const char* onTerminal)
{
    if (StandardStreamWasClosed(stream)) {
        Complain(shown, SystemReason(EBADF));
        return false;
    }
    if (archive && !settings.force && IsTerminal(stream)) {
        Complain(shown, onTerminal);
        return false;
    }
    return true;
}

bool OpenInput(const Settings& settings, const std::string& name, bool archive, Input* in)
{
    in->name = name;
    in->standard = name == "-";
    in->shown = in->standard ? "stdin" : name;
    if (in->standard) {
        if (!StandardStreamUsable(settings, standardInput, in->shown, archive,
                                  "archive not read from a terminal (-f reads it)")) {
            return false;
        }
        in->handle = standardInput;
        in->data = standardInput;
        if (int error = FactsOfHandle(standardInput, &in->facts); error != 0) {
            Complain(in->shown, SystemReason(error));
            return false;
        }
        return true;
    }
    if (int error = OpenForReading(name.c_str(), &in->handle); error != 0) {
        Complain(in->shown, SystemReason(error));
        return false;
    }
    int error = FactsOfHandle(in->handle, &in->facts);
    if (error == 0 && in->facts.kind == FileKind::Directory) error = EISDIR;
    if (error != 0) {
        Complain(in->shown, SystemReason(error));
        CloseHandle(&in->handle);
        return false;
    }
    if (in->facts.kind != FileKind::Regular) {
        if (!settings.force) {
            Complain(in->shown, "not a regular file (-f reads it)");
            CloseHandle(&in->handle);
            return false;
        }
        // Opened without waiting for a writer; now it is to be read.
        if (in->facts.kind == FileKind::Fifo) error = ReopenBlocking(name.c_str(), &in->handle);
        if (error != 0) {
            Complain(in->shown, SystemReason(error));
            return false;
        }
    }
    in->data = in->handle;
    return true;
}

// Packing needs input it can read twice: anything but a named regular file
// is copied into a spool first.
bool SpoolIfNeeded(Input* in)
{
    if (!in->standard && in->facts.kind == FileKind::Regular) return true;
    FileHandle spool;
    if (int error = CreateSpool(&spool); error != 0) {
        Complain(in->shown, "cannot make a spool file: " + SystemReason(error));
        return false;
    }
    StartProgress(in->shown, "reading");
    int64_t total = 0;
    for (;;) {
        size_t got = 0;
        if (int error = ReadSome(in->handle, copyBlock, sizeof copyBlock, &got); error != 0) {
            Complain(in->shown, SystemReason(error));
            CloseHandle(&spool);
            return false;
        }
        if (got == 0) break;
        if (int error = WriteAllBytes(spool, copyBlock, got); error != 0) {
            Complain(in->shown, "spool file: " + SystemReason(error));
            CloseHandle(&spool);
            return false;
        }
        total += static_cast<int64_t>(got);
        ShowProgress(total, 0);
    }
    in->data = spool;
    return true;
}

// The question on a terminal, else the refusal.
bool MayReplace(const Input& in, const std::string& shown)
{
    if (!in.standard && IsTerminal(standardInput) && IsTerminal(standardError)) {
        Ask("vexlan: " + shown + " already exists; overwrite (y or n)? ");
        char answer[1];
        size_t length = 0;
        const bool answered = ConsoleReadLine(answer, sizeof answer, &length);
        if (!answered) Inform("");
        if (answered && length == 1 && (answer[0] == 'y' || answer[0] == 'Y')) return true;
        Complain(shown, "not overwritten");
        return false;
    }
    Complain(shown, "already exists; not overwritten (-f replaces it)");
    return false;
}

// Opens the output: standard output when name is empty, else a temporary
// file beside name, or an existing device or FIFO of that name itself.
bool OpenOutput(const Settings& settings, const Input& in, const std::string& name, bool archive, Output* out)
{
    out->name = name;
    out->standard = name.empty();
    out->shown = out->standard ? "stdout" : name;
    if (out->standard) {
        if (!StandardStreamUsable(settings, standardOutput, out->shown, archive,
                                  "archive not written to a terminal (-f writes it)")) {
            return false;
        }
        out->handle = standardOutput;
        return true;
    }
    FileFacts there;
    int error = FactsOfName(name.c_str(), &there);
    if (error == 0 && there.kind == FileKind::Directory) error = EISDIR;
    if (error != 0) {
        Complain(out->shown, SystemReason(error));
        return false;
    }
    if (there.kind != FileKind::Missing) {
        // Renaming over the input would lose it whatever -f says.
        if (in.facts.kind == FileKind::Regular && there.device == in.facts.device &&
            there.inode == in.facts.inode) {
            Complain(out->shown, "is the input file itself");
            return false;
        }
        if (!settings.force && !MayReplace(in, out->shown)) return false;
        if (there.kind != FileKind::Regular) {
            if ((error = OpenForWritingInPlace(name.c_str(), &out->handle)) != 0) {
                Complain(out->shown, SystemReason(error));
                return false;
            }
            out->inPlace = true;
            return true;
        }
    }
    if ((error = CreateTempBeside(name.c_str(), &out->handle)) != 0) {
        Complain(out->shown, SystemReason(error));
        return false;
    }
    return true;
}

// A complete output goes into place: mode, owner and times from a named
// input (the creation mode otherwise), then the rename.
bool CommitOutput(const Input& in, Output* out)
{
    if (out->standard) return true;
    int error = 0;
    if (out->inPlace) {
        error = CloseHandle(&out->handle);
    } else {
        error = (!in.standard && in.facts.kind == FileKind::Regular) ? CopyFacts(out->handle, in.facts)
                                                                     : SetCreationMode(out->handle);
        if (error != 0) {
            DiscardTemp(&out->handle);
        } else {
            error = PublishTemp(&out->handle, out->name.c_str());
        }
    }
    if (error != 0) Complain(out->shown, SystemReason(error));
    return error == 0;
}

void AbandonOutput(Output* out)
{
    if (out->standard) return;
    if (out->inPlace) {
        CloseHandle(&out->handle);
    } else {
        DiscardTemp(&out->handle);
    }
}

// --rm, once the output is in place; never standard input, never when the
// output went to standard output.
bool RemoveInput(const Settings& settings, const Input& in, const Output& out)
{
    if (!settings.removeInput || in.standard || out.standard) return true;
    if (int error = RemoveName(in.name.c_str()); error != 0) {
        Complain(in.shown, SystemReason(error));
        return false;
    }
    return true;
}

struct Packed {
    PackMethod method = NonCompression;
    int64_t sourceSize = 0;
    int64_t archiveSize = 0;
};

bool PackData(const Input& in, const Output& out, Packed* packed)
{
    StartProgress(in.shown, "counting");
    errno = 0;
    // The size as the dialogue takes it, from the size query; the coding
    // pass fails if the file no longer has it.
    int64_t sourceSize = 0;
    NoteError(FileSize(in.data, &sourceSize));
    static SourceMeasure measure;
    MeasureSource(in.data, &measure);
    if (pendingError == 0) NoteError(SetPosition(in.data, 0));
    if (pendingError != 0) {
        const Outcome failed{pendingError, 0};
        ReportFailure(failed, errno, in, nullptr);
        pendingError = 0;
        return false;
    }
    static CodeTable normalCodes;
    static CodeTable variationCodes;
    const int64_t normalBits = CodesFor(measure.normalCounts, &normalCodes);
    const int64_t variationBits = CodesFor(measure.variationCounts, &variationCodes);
    const PackMethod method = ChooseMethod(sourceSize, normalBits, variationBits);

    // Filled as the dialogue fills it; a stored archive writes neither counts nor size.
    ArchiveHeader head = {};
    std::memcpy(head.signature, archiveSignature, 4);
    head.method = method;
    head.counts = method == Normal ? measure.normalCounts : measure.variationCounts;
    // A stored source may be beyond the signed 32-bit size field.
    head.sourceSize = sourceSize > INT32_MAX ? 0 : static_cast<int32_t>(sourceSize);
    errno = 0;
    Outcome outcome = WriteArchiveHead(out.handle, head);
    if (outcome.code == 0) {
        errno = 0;
        outcome = WriteArchiveData(in.data, out.handle, head, method == Normal ? normalCodes : variationCodes,
                                   showProgress);
    }
    const int error = errno;
    EndProgress();
    if (outcome.code != 0) {
        ReportFailure(outcome, error, in, &out);
        return false;
    }
    packed->method = method;
    packed->sourceSize = sourceSize;
    const int64_t bits = method == Variation ? variationBits : normalBits;
    packed->archiveSize = method == NonCompression ? static_cast<int64_t>(headSize) + sourceSize
                                                   : static_cast<int64_t>(codedHeadSize) + bits / 8 + 1;
    return true;
}

// Reads and tests the head, and for a coded archive the counts and size,
// from which the tree is built.
bool ReadStart(const Input& in, ArchiveStart* start)
{
    errno = 0;
    Outcome outcome = ReadArchiveHead(in.data, &start->head);
    if (outcome.code == ErrorShortRead) {
        Complain(in.shown, "not in vexlan format (shorter than an archive's head)");
        return false;
    }
    if (outcome.code != 0) {
        ReportFailure(outcome, errno, in, nullptr);
        return false;
    }
    if (!IsAcceptedHead(start->head)) {
        Complain(in.shown, "not in vexlan format");
        return false;
    }
    start->headBytes = headSize;
    if (start->head.method == NonCompression) return true;
    errno = 0;
    outcome = ReadCountsAndSize(in.data, &start->head);
    if (outcome.code != 0) {
        ReportFailure(outcome, errno, in, nullptr);
        return false;
    }
    start->headBytes = codedHeadSize;
    CodeTable codes;
    start->bits = CodesFor(start->head.counts, &codes);
    BuildTree(start->head.counts);
    return true;
}

// The checks of a coded archive after its data was restored (or decoded
// into nothing); reported when one fails.
bool HoldsTogether(const Input& in, const ArchiveStart& start, const RestoreResult& result,
                   const CountTable& recount)
{
    if (start.head.method == NonCompression) return true;
    int lastByte = -1;
    if (!in.standard && in.facts.kind == FileKind::Regular && in.facts.size > 0) {
        uint8_t byte = 0;
        size_t got = 0;
        if (ReadAt(in.data, in.facts.size - 1, &byte, 1, &got) == 0 && got == 1) lastByte = byte;
    }
    const std::string problem = CodedArchiveProblem(start.head, result, recount, start.bits, lastByte);
    if (problem.empty()) return true;
    Complain(in.shown, "damaged archive: " + problem);
    return false;
}

// Bytes of the archive: a named regular file's size; anything else is read
// to its end.
bool ArchiveSize(const Input& in, const ArchiveStart& start, int64_t* size)
{
    if (!in.standard && in.facts.kind == FileKind::Regular) {
        *size = in.facts.size;
        return true;
    }
    *size = start.headBytes;
    for (;;) {
        size_t got = 0;
        if (int error = ReadSome(in.data, copyBlock, sizeof copyBlock, &got); error != 0) {
            Complain(in.shown, SystemReason(error));
            return false;
        }
        if (got == 0) return true;
        *size += static_cast<int64_t>(got);
    }
}

bool WriteOutText(const std::string& text)
{
    if (int error = WriteStandardOutput(text.data(), text.size()); error != 0) {
        Complain("stdout", SystemReason(error));
        return false;
    }
    return true;
}

} // namespace

std::string CodedArchiveProblem(const ArchiveHeader& head, const RestoreResult& result,
                                const CountTable& recount, int64_t bits, int lastByte)
{
    int64_t sum = 0;
    for (int32_t count : head.counts) sum += count;
    if (sum != head.sourceSize) {
        return "its counts add up to " + std::to_string(sum) + ", not to its size " +
               std::to_string(head.sourceSize);
    }
    if (result.damaged) return "its stream ends before its size is restored";
    if (recount != head.counts) return "its stream does not decode to its counts";
    const int64_t expected = bits / 8 + 1;
    if (result.dataBytes != expected) {
        return "its stream is " + std::to_string(result.dataBytes) + " bytes long, its codes make " +
               std::to_string(expected);
    }
    if (lastByte >= 0) {
        // The last byte holds bits mod 8 code bits at the top, zeros below.
        const unsigned used = static_cast<unsigned>(bits % 8);
        const unsigned padding = (1u << (8 - used)) - 1;
        if ((static_cast<unsigned>(lastByte) & padding) != 0)
            return "its last byte's padding bits are not zero";
    }
    return "";
}

std::string RateText(int64_t archiveSize, int64_t originalSize)
{
    if (originalSize <= 0) return "-";
    char rate[48];
    FormatRate(archiveSize, originalSize, rate);
    return std::string(rate) + "%";
}

std::string ListLine(const char* method, int64_t archiveSize, int64_t originalSize, const std::string& name)
{
    char figures[96];
    std::snprintf(figures, sizeof figures, "%-9s %12lld %13lld %8s  ", method,
                  static_cast<long long>(archiveSize), static_cast<long long>(originalSize),
                  RateText(archiveSize, originalSize).c_str());
    return figures + name + "\n";
}

bool WriteListHead()
{
    char head[96];
    std::snprintf(head, sizeof head, "%-9s %12s %13s %8s  %s\n", "method", "compressed", "uncompressed",
                  "ratio", "uncompressed_name");
    return WriteOutText(head);
}

bool PackFile(const Settings& settings, const std::string& file)
{
    StartFile();
    Input in;
    if (!OpenInput(settings, file, false, &in)) return false;
    const bool toStandard = settings.toStandardOutput || (in.standard && !settings.outputGiven);
    const std::string target = toStandard             ? ""
                               : settings.outputGiven ? settings.outputName
                                                      : PackedName(file);
    Output out;
    if (!OpenOutput(settings, in, target, true, &out)) {
        CloseInput(&in);
        return false;
    }
    Packed packed;
    bool done = SpoolIfNeeded(&in) && PackData(in, out, &packed);
    EndProgress();
    done = done && CommitOutput(in, &out);
    if (!done) AbandonOutput(&out);
    CloseInput(&in);
    if (!done) return false;
    if (settings.verbose) {
        Inform(in.shown + " -> " + out.shown + ": " + RateText(packed.archiveSize, packed.sourceSize) + " (" +
               MethodName(packed.method) + ", " + std::to_string(packed.sourceSize) + " -> " +
               std::to_string(packed.archiveSize) + " bytes)");
    }
    return RemoveInput(settings, in, out);
}

bool UnpackFile(const Settings& settings, const std::string& file)
{
    StartFile();
    const bool toStandard = settings.toStandardOutput || (file == "-" && !settings.outputGiven);
    std::string target;
    if (!toStandard && settings.outputGiven) target = settings.outputName;
    if (!toStandard && !settings.outputGiven && !RestoredName(file, &target)) {
        Complain(file,
                 std::string("unknown suffix, not ") + archiveSuffix + " -- ignored (-o names the output)");
        return false;
    }
    Input in;
    if (!OpenInput(settings, file, true, &in)) return false;
    ArchiveStart start;
    Output out;
    if (!ReadStart(in, &start) || !OpenOutput(settings, in, target, false, &out)) {
        CloseInput(&in);
        return false;
    }
    StartProgress(in.shown, "restoring");
    RestoreResult result = {};
    CountTable recount = {};
    errno = 0;
    const Outcome outcome =
        RestoreArchiveData(in.data, out.handle, start.head, start.headBytes, showProgress, &result, &recount);
    const int error = errno;
    EndProgress();
    bool done = outcome.code == 0;
    if (!done) ReportFailure(outcome, error, in, &out);
    done = done && HoldsTogether(in, start, result, recount) && CommitOutput(in, &out);
    if (!done) AbandonOutput(&out);
    CloseInput(&in);
    if (!done) return false;
    if (settings.verbose) {
        const int64_t archiveSize = start.headBytes + result.dataBytes;
        Inform(in.shown + " -> " + out.shown + ": " + RateText(archiveSize, result.restored) + " (" +
               MethodName(start.head.method) + ", " + std::to_string(archiveSize) + " -> " +
               std::to_string(result.restored) + " bytes)");
    }
    return RemoveInput(settings, in, out);
}

bool TestFile(const Settings& settings, const std::string& file)
{
    StartFile();
    Input in;
    if (!OpenInput(settings, file, true, &in)) return false;
    ArchiveStart start;
    bool done = ReadStart(in, &start);
    const bool stored = start.head.method == NonCompression;
    if (done && !stored) {
        StartProgress(in.shown, "testing");
        RestoreResult result = {};
        CountTable recount = {};
        errno = 0;
        const Outcome outcome = RestoreArchiveData(in.data, FileHandle{-1}, start.head, start.headBytes,
                                                   showProgress, &result, &recount);
        const int error = errno;
        EndProgress();
        done = outcome.code == 0;
        if (!done) ReportFailure(outcome, error, in, nullptr);
        done = done && HoldsTogether(in, start, result, recount);
    }
    CloseInput(&in);
    if (done && settings.verbose) {
        Inform(in.shown + ": OK" + (stored ? " (stored: only its head can be checked)" : ""));
    }
    return done;
}

bool ListFile(const Settings& settings, const std::string& file)
{
    StartFile();
    Input in;
    if (!OpenInput(settings, file, true, &in)) return false;
    ArchiveStart start;
    int64_t archiveSize = 0;
    bool done = ReadStart(in, &start) && ArchiveSize(in, start, &archiveSize);
    if (done) {
        const bool stored = start.head.method == NonCompression;
        const int64_t original =
            stored ? archiveSize - static_cast<int64_t>(headSize) : start.head.sourceSize;
        std::string name = in.shown;
        if (!in.standard && !RestoredName(file, &name)) name = file;
        done = WriteOutText(ListLine(MethodName(start.head.method), archiveSize, original, name));
    }
    CloseInput(&in);
    return done;
}
