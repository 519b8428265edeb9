#include "app/file_jobs.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/diagnostics.h"
#include "app/file_names.h"
#include "app/reasons.h"
#include "platform/console.h"
#include "platform/file_tree.h"
#include "platform/read_at.h"
#include "platform/streams.h"
#include "vexlan.h"

bool FollowsNamedLink(const Settings& settings)
{
    const bool writes = settings.operation == Operation::Pack || settings.operation == Operation::Unpack;
    return settings.force || !writes;
}

namespace {

struct Input {
    int directory = hereDirectory;
    std::string name;  // relative to directory; "-" for standard input
    std::string shown; // in messages
    bool standard = false;
    bool followedLink = false; // opened through a symbolic link (-f)
    FileHandle handle;         // what was opened
    FileHandle data;           // what the engine reads: handle, or the spool
    FileFacts facts;           // of handle
};

struct Output {
    int directory = hereDirectory;
    std::string name;  // the destination, relative to directory; empty for standard output
    std::string shown; // in messages
    bool standard = false;
    bool inPlace = false; // an existing device or FIFO, written as it is
    // A temporary file for a name that nothing has yet: room is reserved
    // for it ahead (ReserveRoom). One that will replace a file gets none, so
    // that the file system still writes it out before the rename puts it in
    // the old one's place.
    bool fresh = false;
    int64_t reserved = 0; // the bytes it has room reserved for
    FileHandle handle;    // the temporary file, the file in place or standard output
};

// The first bytes of an archive, enough for its facts.
constexpr size_t storedHeadBytes = 6;
constexpr size_t codedHeadBytes = 1034;

uint8_t copyBlock[1 << 16];
vx_context* context = nullptr;
bool runStopped = false;

// Standard output whose reader went away: a filter ends by SIGPIPE, as it
// would have without the program ignoring it, unless the caller ignored it
// too; then it is reported once and the run ends with the jobs done.
void BrokenStandardOutput(const std::string& reason)
{
    if (!PipeSignalWasIgnored()) {
        RemoveTempOnBreak();
        EndByPipeSignal();
    }
    Complain("stdout", reason);
    runStopped = true;
}

const char* MethodName(int method)
{
    switch (method) {
    case VX_METHOD_NORMAL: return "normal";
    case VX_METHOD_VARIATION: return "variation";
    default: return "stored";
    }
}

int ShowLibraryProgress(void*, uint64_t done, uint64_t total)
{
    ShowProgress(static_cast<int64_t>(done), static_cast<int64_t>(total));
    return 0;
}

// The run's one context, with this job's thread setting.
vx_context* Context(const Settings& settings)
{
    if (context == nullptr) {
        context = vx_create();
        if (context == nullptr) return nullptr;
        vx_set_progress(context, ShowLibraryProgress, nullptr);
    }
    vx_set_threads(context, settings.threads < 0 ? 0 : settings.threads);
    return context;
}

// A failed library call: an output failure is the output's (a full disk, a
// closed pipe), anything else the input's.
void ReportFailure(const vx_status& status, const Input& in, const Output* out)
{
    const bool writing = status.code == VX_ERROR_OUTPUT;
    if (writing && out != nullptr && out->standard && status.sys_errno == EPIPE) {
        BrokenStandardOutput(ReasonOf(status));
        return;
    }
    Complain(writing && out != nullptr ? out->shown : in.shown, ReasonOf(status));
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

std::string LinksText(uint64_t others)
{
    return "has " + std::to_string(others) + (others == 1 ? " other link" : " other links") + " -- ignored";
}

// Opens the input. A job that may remove it (--rm) refuses a file with other
// hard links, and a job that writes refuses a symbolic link, unless forced:
// the link or the other names would outlive what was packed.
bool OpenInput(const Settings& settings, const Place& place, bool archive, bool mayRemove, Input* in)
{
    in->directory = place.directory;
    in->name = place.name;
    in->standard = place.name == "-" && !place.walked;
    in->shown = in->standard ? "stdin" : place.folder + place.name;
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
    // A link met by the walk is never followed, even when it took the place
    // of a file after the directory was listed.
    const bool followLink = !place.walked && FollowsNamedLink(settings);
    const char* name = place.name.c_str();
    if (int error = OpenForReading(in->directory, name, followLink, &in->handle); error != 0) {
        FileFacts link;
        if (error == ELOOP && !followLink && LinkFactsOfName(in->directory, name, &link) == 0 &&
            link.kind == FileKind::Link) {
            Complain(in->shown, "is a symbolic link -- ignored");
        } else {
            Complain(in->shown, SystemReason(error));
        }
        return false;
    }
    if (followLink) {
        FileFacts link;
        in->followedLink = LinkFactsOfName(in->directory, name, &link) == 0 && link.kind == FileKind::Link;
    }
    int error = FactsOfHandle(in->handle, &in->facts);
    if (error == 0 && in->facts.kind == FileKind::Directory) error = EISDIR;
    if (error != 0) {
        Complain(in->shown, SystemReason(error));
        CloseHandle(&in->handle);
        return false;
    }
    if (mayRemove && !settings.force && in->facts.kind == FileKind::Regular && in->facts.links > 1) {
        Complain(in->shown, LinksText(in->facts.links - 1));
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
        if (in->facts.kind == FileKind::Fifo) error = ReadFifoAsStream(in->handle);
        if (error != 0) {
            Complain(in->shown, SystemReason(error));
            CloseHandle(&in->handle);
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
    // Nothing is drawn in front of what is being typed at the terminal.
    const bool shown = !(in->standard && IsTerminal(standardInput));
    if (shown) StartProgress(in->shown, "reading");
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
        if (shown) ShowProgress(total, 0);
    }
    // The spool is read from its first byte.
    if (int error = RewindSpool(spool); error != 0) {
        Complain(in->shown, "spool file: " + SystemReason(error));
        CloseHandle(&spool);
        return false;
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
bool OpenOutput(const Settings& settings, const Input& in, int directory, const std::string& name,
                const std::string& shown, bool archive, Output* out)
{
    out->directory = directory;
    out->name = name;
    out->standard = name.empty();
    out->shown = out->standard ? "stdout" : shown;
    if (out->standard) {
        if (!StandardStreamUsable(settings, standardOutput, out->shown, archive,
                                  "archive not written to a terminal (-f writes it)")) {
            return false;
        }
        out->handle = standardOutput;
        return true;
    }
    FileFacts there;
    int error = FactsOfName(directory, name.c_str(), &there);
    if (error == 0 && there.kind == FileKind::Directory) error = EISDIR;
    if (error != 0) {
        Complain(out->shown, SystemReason(error));
        return false;
    }
    // A symbolic link that leads nowhere still takes the name: it is an
    // existing output, replaced (the link itself) only as a file would be.
    FileFacts link;
    const bool linkToNothing = there.kind == FileKind::Missing &&
                               LinkFactsOfName(directory, name.c_str(), &link) == 0 &&
                               link.kind == FileKind::Link;
    if (linkToNothing && !settings.force && !MayReplace(in, out->shown)) return false;
    if (there.kind != FileKind::Missing) {
        // Renaming over the input would lose it whatever -f says.
        if (in.facts.kind == FileKind::Regular && there.device == in.facts.device &&
            there.inode == in.facts.inode) {
            Complain(out->shown, "is the input file itself");
            return false;
        }
        if (!settings.force && !MayReplace(in, out->shown)) return false;
        if (there.kind != FileKind::Regular) {
            // What the name named a moment ago may have changed: the file
            // opened is what is judged. Opening it neither creates nor cuts.
            FileFacts opened;
            if ((error = OpenForWritingInPlace(directory, name.c_str(), &out->handle)) != 0 ||
                (error = FactsOfHandle(out->handle, &opened)) != 0) {
                CloseHandle(&out->handle);
                Complain(out->shown, SystemReason(error));
                return false;
            }
            if (opened.kind != FileKind::Regular) {
                out->inPlace = true;
                return true;
            }
            // A regular file now: replaced as any other, never written in place.
            CloseHandle(&out->handle);
        }
    }
    if ((error = CreateTempBeside(directory, name.c_str(), &out->handle)) != 0) {
        Complain(out->shown, SystemReason(error));
        return false;
    }
    out->fresh = there.kind == FileKind::Missing && !linkToNothing;
    return true;
}

// Room for bytes in a fresh output, so that its writes are cheaper. An
// estimate (not exact) is reserved only where the file system has twice
// that room free: what it holds beyond the output, until the output is put
// in place, must not be what another program needs. Where nothing can be
// reserved, the writes allocate their room as they go, as they always did.
void ReserveOutputRoom(Output* out, int64_t bytes, bool exact)
{
    if (!out->fresh || bytes <= 0) return;
    if (!exact) {
        const int64_t free = FreeBytesBeside(out->handle);
        if (free < 0 || free / 2 < bytes) return;
    }
    if (ReserveRoom(out->handle, bytes) == 0) {
        out->reserved = bytes;
    } else {
        // A reservation that failed part way gives back what it took.
        FreeRoomPastEnd(out->handle, bytes);
    }
}

// A complete output goes into place: mode, owner and times from a named
// input (the creation mode otherwise), then the link or rename. A break
// that comes meanwhile waits: once the output is in place the run ends with
// the status of its jobs, else with the break's.
bool CommitOutput(const Input& in, Output* out)
{
    if (out->standard) return true;
    int error = 0;
    if (out->inPlace) {
        error = CloseHandle(&out->handle);
    } else {
        HoldBreaks();
        // Room reserved past what was written goes back first: the size
        // and the times stay as they are.
        if (out->reserved > 0) FreeRoomPastEnd(out->handle, out->reserved);
        error = (!in.standard && in.facts.kind == FileKind::Regular) ? CopyFacts(out->handle, in.facts)
                                                                     : SetCreationMode(out->handle);
        if (error != 0) {
            DiscardTemp(&out->handle);
        } else {
            error = PublishTemp(&out->handle, out->directory, out->name.c_str());
        }
        if (const int breakStatus = ReleaseBreaks(); breakStatus != 0) {
            if (error != 0) {
                Complain(out->shown, SystemReason(error));
                std::_Exit(breakStatus);
            }
            runStopped = true;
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

// Standard output on the terminal that standard error is on: the progress
// line would be drawn into what is written there.
bool OnSharedTerminal(const Output& out)
{
    return out.standard && SameTerminal(standardOutput, standardError);
}

// --rm, once the output is in place; never standard input, never when the
// output went to standard output.
bool RemoveInput(const Settings& settings, const Input& in, const Output& out)
{
    if (!settings.removeInput || in.standard || out.standard) return true;
    // Only the file that was read goes: the name may have been given to
    // another file meanwhile (a log rotated in).
    bool same = false;
    if (int error = RemoveIfSame(in.directory, in.name.c_str(), in.facts, in.followedLink, &same);
        error != 0) {
        Complain(in.shown, SystemReason(error));
        return false;
    }
    if (!same) {
        Complain(in.shown, "is no longer the file that was read -- not removed");
        return false;
    }
    return true;
}

// Packs the input (a regular file or its spool) into the output.
bool PackData(const Settings& settings, const Input& in, Output* out, vx_info* packed)
{
    vx_context* c = Context(settings);
    if (c == nullptr) {
        Complain(in.shown, SystemReason(ENOMEM));
        return false;
    }
    // An archive is at most vx_pack_bound of its source; what it does not
    // use is given back when it is put in place.
    FileFacts source;
    if (FactsOfHandle(in.data, &source) == 0 && source.size > 0) {
        ReserveOutputRoom(out, static_cast<int64_t>(vx_pack_bound(static_cast<size_t>(source.size))), false);
    }
    StartProgress(in.shown, "packing");
    const vx_status status = vx_pack_fd(c, in.data.fd, out->handle.fd, packed);
    EndProgress();
    if (status.code != VX_OK) {
        ReportFailure(status, in, out);
        return false;
    }
    return true;
}

// A restore or check that failed: the archive's damage in words, or the
// status's reason.
void ReportRestoreFailure(const vx_status& status, const vx_info& facts, const Input& in, const Output* out)
{
    if (status.code == VX_ERROR_DAMAGED) {
        Complain(in.shown, "damaged archive: " + DamageText(facts));
        return;
    }
    ReportFailure(status, in, out);
}

// Bytes of the archive: a named regular file's size; anything else is read
// to its end.
bool ArchiveSize(const Input& in, int64_t* size)
{
    if (!in.standard && in.facts.kind == FileKind::Regular) {
        *size = in.facts.size;
        return true;
    }
    *size = 0;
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

// The first bytes of the archive, for its facts: pread from a named regular
// file, else read from the stream (which -l reads to its end anyway).
bool HeadFacts(const Input& in, uint8_t* head, size_t* got, vx_info* facts)
{
    int error = 0;
    if (!in.standard && in.facts.kind == FileKind::Regular) {
        error = ReadAt(in.data, head, codedHeadBytes, 0, got);
    } else {
        *got = 0;
        while (error == 0 && *got < codedHeadBytes) {
            size_t more = 0;
            error = ReadSome(in.data, head + *got, codedHeadBytes - *got, &more);
            if (more == 0) break;
            *got += more;
        }
    }
    if (error != 0) {
        Complain(in.shown, SystemReason(error));
        return false;
    }
    const vx_status status = vx_read_info(head, *got, facts);
    if (status.code == VX_ERROR_TRUNCATED && *got < storedHeadBytes) {
        Complain(in.shown, "not in vexlan format (shorter than an archive's head)");
        return false;
    }
    if (status.code != VX_OK) {
        Complain(in.shown, ReasonOf(status));
        return false;
    }
    return true;
}

// What a named archive restores to, when its head agrees with its length
// (a coded one's counts give its length), else 0: a head alone never makes
// room be reserved for more than the archive can restore.
int64_t RestoredSize(const Input& in, const vx_info& facts)
{
    if (in.standard || in.facts.kind != FileKind::Regular) return 0;
    if (facts.method == VX_METHOD_STORED) return in.facts.size - facts.head_size;
    return facts.archive_size == in.facts.size ? facts.original_size : 0;
}

// A named regular archive's facts from its head, read before any output is
// opened, so that a file that is no archive is refused first. Streams are
// checked by the library as it reads them.
bool CheckHead(const Input& in, vx_info* facts)
{
    if (in.standard || in.facts.kind != FileKind::Regular) return true;
    uint8_t head[codedHeadBytes];
    size_t got = 0;
    return HeadFacts(in, head, &got, facts);
}

// The input, named or standard input, is the very file that standard
// output writes: packing or restoring it onto itself would read what it
// writes.
bool IsStandardOutput(const Input& in)
{
    FileFacts out;
    return FactsOfHandle(standardOutput, &out) == 0 && out.kind == FileKind::Regular &&
           in.facts.kind == FileKind::Regular && out.device == in.facts.device && out.inode == in.facts.inode;
}

bool WriteOutText(const std::string& text)
{
    if (int error = WriteStandardOutput(text.data(), text.size()); error != 0) {
        if (error == EPIPE) {
            BrokenStandardOutput(SystemReason(error));
        } else {
            Complain("stdout", SystemReason(error));
        }
        return false;
    }
    return true;
}

// The name a restored archive gets, from its own: the suffix taken off.
// False (reported) when the name has no suffix or is the suffix alone.
bool RestoredTarget(const Settings& settings, const std::string& name, const std::string& shown,
                    std::string* target)
{
    if (IsOnlySuffix(name, settings.suffix)) {
        Complain(shown, "is only the suffix " + settings.suffix +
                            ", no name is left to restore -- ignored (-o names the output)");
        return false;
    }
    if (!RestoredName(name, settings.suffix, target)) {
        Complain(shown, "unknown suffix, not " + settings.suffix + " -- ignored (-o names the output)");
        return false;
    }
    return true;
}

} // namespace

std::string DamageText(const vx_info& facts)
{
    switch (facts.damage) {
    case VX_DAMAGE_COUNTS_SUM:
        return "its counts add up to " + std::to_string(facts.counts_sum) + ", not to its size " +
               std::to_string(facts.original_size);
    case VX_DAMAGE_STREAM_SHORT: return "its stream ends before its size is restored";
    case VX_DAMAGE_COUNTS: return "its stream does not decode to its counts";
    case VX_DAMAGE_LENGTH:
        return "its stream is " + std::to_string(facts.data_bytes) + " bytes long, its codes make " +
               std::to_string(facts.archive_size - facts.head_size);
    case VX_DAMAGE_PADDING: return "its last byte's padding bits are not zero";
    default: return "";
    }
}

std::string RateText(int64_t archiveSize, int64_t originalSize)
{
    if (originalSize <= 0) return "-";
    char rate[48];
    const double value = 100.0 - 100.0 * static_cast<double>(archiveSize) / static_cast<double>(originalSize);
    std::snprintf(rate, sizeof rate, "%.2f%%", value);
    return rate;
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

bool WriteListTotals(const ListTotals& totals)
{
    return WriteOutText(ListLine("", totals.archiveBytes, totals.originalBytes, "(totals)"));
}

bool RunStopped()
{
    return runStopped;
}

bool PackFile(const Settings& settings, const Place& place)
{
    const bool standardIn = place.name == "-" && !place.walked;
    const bool toStandard = settings.toStandardOutput || (standardIn && !settings.outputGiven);
    const bool derived = !toStandard && !settings.outputGiven;
    const std::string shown = place.folder + place.name;
    // An archive is not packed again into NAME.vxp.vxp, unless forced.
    if (derived && !settings.force && HasSuffix(place.name, settings.suffix)) {
        const std::string own = place.name.substr(place.name.size() - settings.suffix.size());
        Complain(shown, "already has " + own + " suffix -- unchanged");
        return false;
    }
    Input in;
    if (!OpenInput(settings, place, false, settings.removeInput && !toStandard, &in)) return false;
    if (toStandard && IsStandardOutput(in)) {
        Complain(in.shown, "is the standard output itself");
        CloseInput(&in);
        return false;
    }
    const int directory = derived ? place.directory : hereDirectory;
    const std::string target = toStandard             ? ""
                               : settings.outputGiven ? settings.outputName
                                                      : PackedName(place.name, settings.suffix);
    Output out;
    if (!OpenOutput(settings, in, directory, target, derived ? place.folder + target : target, true, &out)) {
        CloseInput(&in);
        return false;
    }
    vx_info packed{};
    HoldProgress(OnSharedTerminal(out));
    bool done = SpoolIfNeeded(&in) && PackData(settings, in, &out, &packed);
    EndProgress();
    HoldProgress(false);
    done = done && CommitOutput(in, &out);
    if (!done) AbandonOutput(&out);
    CloseInput(&in);
    if (!done) return false;
    if (settings.verbose) {
        Inform(in.shown + " -> " + out.shown + ": " + RateText(packed.archive_size, packed.original_size) +
               " (" + MethodName(packed.method) + ", " + std::to_string(packed.original_size) + " -> " +
               std::to_string(packed.archive_size) + " bytes)");
    }
    return RemoveInput(settings, in, out);
}

bool UnpackFile(const Settings& settings, const Place& place)
{
    const bool standardIn = place.name == "-" && !place.walked;
    const bool toStandard = settings.toStandardOutput || (standardIn && !settings.outputGiven);
    const bool derived = !toStandard && !settings.outputGiven;
    std::string target;
    if (!toStandard && settings.outputGiven) target = settings.outputName;
    if (derived && !RestoredTarget(settings, place.name, place.folder + place.name, &target)) return false;
    Input in;
    if (!OpenInput(settings, place, true, settings.removeInput && !toStandard, &in)) return false;
    if (toStandard && IsStandardOutput(in)) {
        Complain(in.shown, "is the standard output itself");
        CloseInput(&in);
        return false;
    }
    vx_info facts{};
    Output out;
    if (!CheckHead(in, &facts) || !OpenOutput(settings, in, derived ? place.directory : hereDirectory, target,
                                              derived ? place.folder + target : target, false, &out)) {
        CloseInput(&in);
        return false;
    }
    vx_context* c = Context(settings);
    bool done = c != nullptr;
    bool salvaged = false;
    uint64_t restored = 0;
    if (!done) Complain(in.shown, SystemReason(ENOMEM));
    if (done) {
        HoldProgress(OnSharedTerminal(out));
        ReserveOutputRoom(&out, RestoredSize(in, facts), true);
        StartProgress(in.shown, "restoring");
        const vx_status status = vx_unpack_fd(c, in.data.fd, out.handle.fd, &facts, &restored);
        EndProgress();
        HoldProgress(false);
        done = status.code == VX_OK;
        if (!done) ReportRestoreFailure(status, facts, in, &out);
        // --salvage keeps what the stream decoded to, up to the damage.
        salvaged = status.code == VX_ERROR_DAMAGED && settings.salvage;
    }
    if (salvaged && CommitOutput(in, &out)) {
        const int64_t size = facts.original_size > 0 ? facts.original_size : 0;
        const int64_t kept = static_cast<int64_t>(restored);
        Complain(out.shown, "salvaged from a damaged archive: " + std::to_string(kept) + " bytes restored, " +
                                std::to_string(size > kept ? size - kept : 0) + " missing");
        CloseInput(&in);
        return false;
    }
    done = done && CommitOutput(in, &out);
    if (!done) AbandonOutput(&out);
    CloseInput(&in);
    if (!done) return false;
    if (settings.verbose) {
        const int64_t archiveSize = facts.head_size + facts.data_bytes;
        const int64_t original = facts.original_size;
        Inform(in.shown + " -> " + out.shown + ": " + RateText(archiveSize, original) + " (" +
               MethodName(facts.method) + ", " + std::to_string(archiveSize) + " -> " +
               std::to_string(original) + " bytes)");
    }
    return RemoveInput(settings, in, out);
}

bool TestFile(const Settings& settings, const Place& place)
{
    Input in;
    if (!OpenInput(settings, place, true, false, &in)) return false;
    vx_info facts{};
    bool done = CheckHead(in, &facts);
    vx_context* c = done ? Context(settings) : nullptr;
    if (done && c == nullptr) {
        Complain(in.shown, SystemReason(ENOMEM));
        done = false;
    }
    if (done) {
        StartProgress(in.shown, "testing");
        const vx_status status = vx_check_fd(c, in.data.fd, &facts);
        EndProgress();
        done = status.code == VX_OK;
        if (!done) ReportRestoreFailure(status, facts, in, nullptr);
    }
    CloseInput(&in);
    if (done && settings.verbose) {
        const bool stored = facts.method == VX_METHOD_STORED;
        Inform(in.shown + ": OK" + (stored ? " (stored: only its head can be checked)" : ""));
    }
    return done;
}

bool ListFile(const Settings& settings, const Place& place, ListTotals* totals)
{
    Input in;
    if (!OpenInput(settings, place, true, false, &in)) return false;
    uint8_t head[codedHeadBytes];
    size_t got = 0;
    vx_info facts{};
    int64_t archiveSize = 0;
    bool done = HeadFacts(in, head, &got, &facts) && ArchiveSize(in, &archiveSize);
    if (done) {
        // A stream was read on behind its head.
        if (in.standard || in.facts.kind != FileKind::Regular) archiveSize += static_cast<int64_t>(got);
        const bool stored = facts.method == VX_METHOD_STORED;
        const int64_t original =
            stored ? archiveSize - static_cast<int64_t>(storedHeadBytes) : facts.original_size;
        std::string name = in.shown;
        std::string restored;
        if (!in.standard && RestoredName(place.name, settings.suffix, &restored))
            name = place.folder + restored;
        done = WriteOutText(ListLine(MethodName(facts.method), archiveSize, original, name));
        if (done) {
            totals->archives += 1;
            totals->archiveBytes += archiveSize;
            totals->originalBytes += original;
        }
    }
    CloseInput(&in);
    return done;
}
