// The library's public calls (include/vexlan.h) over the engine: contexts,
// the archive's head, and packing, restoring and checking in memory and on
// descriptors.
#include "vexlan.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>

#include "archive/archive_check.h"
#include "archive/engine.h"
#include "archive/engine_blocks.h"
#include "archive/engine_context.h"
#include "platform/stream_io.h"

namespace {

// ---- outputs ----

struct MemoryOutput {
    uint8_t* data;
    size_t capacity;
    // Bytes stored so far. It stays at or below capacity, which the subtraction in WriteMemory
    // relies on.
    size_t used;
};

// Takes a piece whole or not at all: a refused piece copies nothing and leaves used where it was,
// so used also serves as the length reported after a failure.
vx_status WriteMemory(void* context, const uint8_t* bytes, size_t n)
{
    auto* out = static_cast<MemoryOutput*>(context);
    // Written as a subtraction because used + n could wrap for a huge n. With capacity 10 and used
    // 6, a piece of 4 fits and one of 5 is refused.
    if (n > out->capacity - out->used) return Failed(VX_ERROR_DST_SIZE);
    std::memcpy(out->data + out->used, bytes, n);
    out->used += n;
    return statusOk;
}

struct DescriptorOutput {
    int fd;
    // Bytes the descriptor took over the whole call, those of a write that then failed included.
    uint64_t written;
};

// Cuts the piece into writes of at most writeCallBytes and stops at the first error, whose errno
// goes into the status.
vx_status WriteDescriptor(void* context, const uint8_t* bytes, size_t n)
{
    auto* out = static_cast<DescriptorOutput*>(context);
    int error = 0;
    for (size_t at = 0; at < n && error == 0;) {
        const size_t part = n - at < writeCallBytes ? n - at : writeCallBytes;
        size_t done = 0;
        error = WriteFull(out->fd, bytes + at, part, &done);
        // Added before the loop looks at error, so that what a failing write still stored is
        // counted.
        out->written += done;
        at += done;
    }
    return error == 0 ? statusOk : Failed(VX_ERROR_OUTPUT, error);
}

// The gathering form of WriteDescriptor: many separate parts go out in few system calls, without
// first being copied together. *written receives this call's bytes, also when it fails midway.
vx_status WriteDescriptorParts(void* context, const EnginePart* parts, int count, size_t* written)
{
    auto* out = static_cast<DescriptorOutput*>(context);
    constexpr int mostRuns = 128; // a call's runs, well below IOV_MAX
    iovec runs[mostRuns];
    int error = 0;
    *written = 0;
    // Only the inner loop moves at, so each round needs RunsForCall to take at least one part.
    // With 300 parts and no other limit, the rounds would take 128, 128 and 44.
    for (int at = 0; at < count && error == 0;) {
        size_t bytes = 0;
        const int n = RunsForCall(parts + at, count - at, mostRuns, &bytes);
        // iovec has no const form; the cast is sound because writing only reads the bytes.
        for (int i = 0; i < n; ++i, ++at) runs[i] = iovec{const_cast<uint8_t*>(parts[at].bytes), parts[at].n};
        size_t done = 0;
        error = WriteFullRuns(out->fd, runs, n, &done);
        *written += done;
    }
    out->written += *written;
    return error == 0 ? statusOk : Failed(VX_ERROR_OUTPUT, error);
}

// Stands in as the output when an archive is only checked, so that checking runs through the same
// decoding as restoring.
vx_status WriteNowhere(void*, const uint8_t*, size_t)
{
    return statusOk;
}

// ---- progress ----

struct CallProgress {
    vx_context* context;
    int64_t before; // input bytes before the data part (an archive's head)
    int64_t total;  // the input's size, 0 when not known
};

// The engine counts from the start of the data part, while the caller is told positions in the
// whole input. For a coded archive, 1,000,000 bytes consumed are reported as 1,001,034; when
// packing, before is 0 and the two agree.
vx_status ReportAdvance(void* context, int64_t consumed, bool)
{
    const auto* call = static_cast<CallProgress*>(context);
    const vx_context* c = call->context;
    if (c->progress == nullptr) return statusOk;
    const auto done = static_cast<uint64_t>(call->before + consumed);
    if (c->progress(c->progressUser, done, static_cast<uint64_t>(call->total)) != 0) {
        return Failed(VX_ERROR_STOPPED);
    }
    return statusOk;
}

// The result keeps the pointer to call, so call must outlive the engine's run. Pack and Unpack
// both hold it in a local variable for that long.
EngineProgress ProgressOf(CallProgress* call)
{
    return EngineProgress{nullptr, nullptr, ReportAdvance, call};
}

// ---- packing ----

vx_status Pack(vx_context* context, const EngineInput& input, const EngineOutput& output, vx_info* info)
{
    // First of the two reads of the source: it gathers the counts of both byte models at once, so
    // that the method can be chosen before the head is written. WriteArchiveData does the second
    // read.
    SourceMeasure measure;
    if (vx_status s = MeasureSource(context, input, &measure); s.code != VX_OK) return s;
    const int64_t sourceSize = measure.counted;
    CodeTable normalCodes;
    CodeTable variationCodes;
    // Both models get their codes before the choice, since the choice compares their bit totals.
    // The loser's table is simply not used.
    const int64_t normalBits = CodesFor(context, measure.normalCounts, &normalCodes);
    const int64_t variationBits = CodesFor(context, measure.variationCounts, &variationCodes);
    const PackMethod method = ChooseMethod(sourceSize, normalBits, variationBits);

    ArchiveHeader header = {};
    std::memcpy(header.signature, archiveSignature, 4);
    header.method = method;
    // Everything but Normal takes the variation arm, here and for the codes below. For
    // NonCompression that has no effect on the archive, whose 6-byte head holds no counts.
    header.counts = method == Normal ? measure.normalCounts : measure.variationCounts;
    // A stored source may be beyond the signed 32-bit size field, which it does not write.
    header.sourceSize = sourceSize > INT32_MAX ? 0 : static_cast<int32_t>(sourceSize);
    uint8_t head[codedHeadSize];
    const size_t headBytes = EncodeArchiveHead(header, head);
    // The head goes out before the second read, so a failure after this point leaves a head, and
    // perhaps some data, in the output.
    if (vx_status s = output.write(output.context, head, headBytes); s.code != VX_OK) return s;
    CallProgress call{context, 0, sourceSize};
    if (vx_status s = WriteArchiveData(context, input, output, header, sourceSize,
                                       method == Normal ? normalCodes : variationCodes, ProgressOf(&call));
        s.code != VX_OK) {
        return s;
    }
    // Filled on success only; a failed pack leaves the caller's info as it was.
    if (info != nullptr) {
        const int64_t bits = method == Normal ? normalBits : variationBits;
        info->method = method;
        info->head_size = static_cast<int64_t>(headBytes);
        info->original_size = sourceSize;
        // A coded stream takes bits / 8 + 1 bytes, which leaves at least one padding bit: 15 bits
        // take 2 bytes, but 16 bits take 3. FillInfo uses the same formula, and the two must stay
        // alike.
        info->archive_size = method == NonCompression ? static_cast<int64_t>(headSize) + sourceSize
                                                      : static_cast<int64_t>(codedHeadSize) + bits / 8 + 1;
        info->data_bytes = info->archive_size - info->head_size;
        info->damage = VX_DAMAGE_NONE;
        info->counts_sum = method == NonCompression ? 0 : sourceSize;
    }
    return statusOk;
}

// ---- the head ----

// Bits the codes of counts take, with the tree built in store.
int64_t CodedBits(const CountTable& counts, TreeStore* store)
{
    CodeTable codes;
    // Symbols that get no code keep length 0 instead of an undefined one.
    codes.fill(CodeEntry{0, 0});
    AssignCodesIn(BuildTreeIn(counts, store), &codes);
    int64_t bits = 0;
    for (int s = 0; s < 256; ++s) {
        // Counts may come straight from an archive, so zero and negative ones are left out. The
        // product is widened first because it can pass 32 bits. Counts 5, 2 and 1 with code
        // lengths 1, 2 and 2 give 5 + 4 + 2 = 11 bits.
        if (counts[s] > 0) bits += int64_t{codes[s].length} * counts[s];
    }
    return bits;
}

// Reads the head of input (6 bytes, then 1028 for a coded one) from its
// first byte into header; *headBytes receives its length.
vx_status ReadHead(const EngineInput& input, ArchiveHeader* header, int64_t* headBytes)
{
    uint8_t head[codedHeadSize];
    size_t got = 0;
    // An input that ends early is not a read error: it shows as a small got. Fewer than 6 bytes
    // therefore give VX_ERROR_TRUNCATED, whatever they hold.
    if (vx_status s = ReadInput(input, head, headSize, 0, &got); s.code != VX_OK) return s;
    if (got < headSize) return Failed(VX_ERROR_TRUNCATED);
    *header = ArchiveHeader{};
    DecodeHead(head, *header);
    // Checked before the counts are read, so that a foreign file longer than 6 bytes is reported
    // as no archive rather than as a short one.
    if (!IsAcceptedHead(*header)) return Failed(VX_ERROR_FORMAT);
    *headBytes = headSize;
    if (header->method == NonCompression) return statusOk;
    if (vx_status s = ReadInput(input, head + headSize, countsAndSizeSize, headSize, &got); s.code != VX_OK) {
        return s;
    }
    if (got < countsAndSizeSize) return Failed(VX_ERROR_TRUNCATED);
    // Counts and size are taken as they stand. Whether they agree is judged later by
    // ArchiveDamage, and only in Unpack.
    DecodeCountsAndSize(head + headSize, *header);
    *headBytes = codedHeadSize;
    return statusOk;
}

// Gives what the head alone can tell, with -1 for what needs the whole archive. For vx_read_info
// this is the final answer; Unpack starts from it and fills in the rest after the restore.
void FillInfo(const ArchiveHeader& header, int64_t headBytes, int64_t bits, vx_info* info)
{
    info->method = header.method;
    info->head_size = headBytes;
    const bool stored = header.method == NonCompression;
    info->original_size = stored ? -1 : header.sourceSize;
    // Derived from the counts, not from the input's real length: 11 bits give 1034 + 1 + 1 = 1036
    // bytes, however long the file is.
    info->archive_size = stored ? -1 : static_cast<int64_t>(codedHeadSize) + bits / 8 + 1;
    info->data_bytes = -1;
    info->damage = VX_DAMAGE_NONE;
    // Summed in 64 bits, since 256 counts of 32 bits each can exceed an int32_t.
    int64_t sum = 0;
    if (!stored) {
        for (int32_t count : header.counts) sum += count;
    }
    info->counts_sum = sum;
}

// Restores (or, with output null, checks) the archive that input holds
// from its first byte.
vx_status Unpack(vx_context* context, EngineInput input, const EngineOutput* output, vx_info* info,
                 uint64_t* restored)
{
    // Collected here and copied to info at the end, so a head that is refused leaves the caller's
    // info untouched.
    vx_info facts{};
    ArchiveHeader header;
    int64_t headBytes = 0;
    if (vx_status s = ReadHead(input, &header, &headBytes); s.code != VX_OK) return s;
    const bool stored = header.method == NonCompression;
    // Builds the tree in the context's own store, one reason why a context can serve only one call
    // at a time.
    const int64_t bits = stored ? 0 : CodedBits(header.counts, &context->tree);
    FillInfo(header, headBytes, bits, &facts);
    EngineInput data = input;
    // Steps over the head in the way that fits the input: memory moves its pointer, a seekable
    // descriptor its offset. A stream needs neither, because ReadHead has already consumed those
    // bytes.
    if (data.memory != nullptr) {
        data.memory += headBytes;
    } else if (!data.streamed) {
        data.start += headBytes;
    }
    // An unknown size stays -1. Otherwise only the data part is left: a coded archive of 1134
    // bytes leaves 100.
    if (data.size >= 0) data.size = data.size > headBytes ? data.size - headBytes : 0;
    // Set field by field: a constant aggregate of function pointers would
    // become a relocated module-level object.
    EngineOutput nowhere{};
    nowhere.write = WriteNowhere;
    // A stored archive has nothing to check behind its head; it is still read to its end.
    CallProgress call{context, headBytes, input.size < 0 ? 0 : input.size};
    RestoreResult result;
    SymbolTally tally;
    // Output is written while decoding, before the archive as a whole has been judged, so a
    // damaged one can already have delivered bytes. The tally is gathered for coded archives only,
    // as a stored one has no counts to compare.
    vx_status s = RestoreArchiveData(context, data, output != nullptr ? *output : nowhere, header, 0,
                                     ProgressOf(&call), &result, stored ? nullptr : &tally);
    // Set before the status is looked at, so the caller learns how much was written after a
    // failure too.
    if (restored != nullptr) *restored = result.written;
    // Only a call that read the archive to its end knows its length; a failed
    // one leaves those facts -1, as the head alone gives them.
    if (s.code == VX_OK) {
        facts.data_bytes = result.dataBytes;
        if (stored) {
            facts.original_size = result.dataBytes;
            facts.archive_size = headBytes + result.dataBytes;
        } else {
            // Compares the head's claims with what the decoding found. The status only says that
            // the archive is damaged; which check failed is in facts.damage.
            facts.damage = ArchiveDamage(header, result, tally, bits, &facts.counts_sum);
            if (facts.damage != VX_DAMAGE_NONE) s = Failed(VX_ERROR_DAMAGED);
        }
    }
    // Reached also when the restore failed, so info then still carries the facts of the head.
    if (info != nullptr) *info = facts;
    return s;
}

// The input a descriptor gives from its current position.
vx_status DescriptorInput(int fd, EngineInput* input)
{
    StreamFacts facts;
    if (int error = FactsOfDescriptor(fd, &facts); error != 0) {
        // A closed descriptor is the caller's mistake, not a failed read, and gets the argument
        // code.
        return Failed(error == EBADF ? VX_ERROR_ARGUMENT : VX_ERROR_INPUT, error);
    }
    *input = EngineInput{fd, nullptr, 0, -1, true};
    // Starts as a stream of unknown size and is upgraded when the descriptor can seek. The size
    // counts from the current position: a 100-byte file at position 30 gives 70, and a position at
    // or past the end gives 0.
    if (facts.seekable) {
        input->streamed = false;
        input->start = facts.position;
        input->size = facts.size > facts.position ? facts.size - facts.position : 0;
    }
    return statusOk;
}

// An output descriptor that is open for writing; anything else is the
// caller's mistake, refused before anything is read.
vx_status CheckOutput(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return Failed(VX_ERROR_ARGUMENT, errno);
    // fcntl succeeded here and left no errno, so EBADF is supplied, the error that write gives on
    // a read-only descriptor.
    if ((flags & O_ACCMODE) == O_RDONLY) return Failed(VX_ERROR_ARGUMENT, EBADF);
    return statusOk;
}

// An output into the seekable input's own file: restoring would read back
// what it writes, and a stored archive would be read without end.
bool IsInputsFile(int inputFd, int outputFd)
{
    struct stat in;
    struct stat out;
    // Device and inode together identify a file, so duplicated descriptors, second opens and hard
    // links are all recognised. If either fstat fails, the files count as different.
    return fstat(inputFd, &in) == 0 && fstat(outputFd, &out) == 0 && in.st_dev == out.st_dev &&
           in.st_ino == out.st_ino;
}

// The descriptor is -1 and a non-null pointer marks the input as memory, as Unpack tests it.
// Callers must therefore not pass null, even for zero bytes.
EngineInput MemoryInput(const void* bytes, size_t n)
{
    return EngineInput{-1, static_cast<const uint8_t*>(bytes), 0, static_cast<int64_t>(n), false};
}

} // namespace

extern "C" {

unsigned vx_version_number(void)
{
    // Major, minor and patch take two decimal digits each below the major: 1.1.0 gives 10100.
    return VX_VERSION_NUMBER;
}

const char* vx_strerror(vx_status status)
{
    // The system's reason is more exact than the code's text, so it comes first. An errno without
    // a description falls through to the code.
    if (status.sys_errno != 0) {
        const char* text = strerrordesc_np(status.sys_errno);
        if (text != nullptr) return text;
    }
    switch (status.code) {
    case VX_OK: return "Success";
    case VX_ERROR_INPUT: return "input error";
    case VX_ERROR_OUTPUT: return "output error";
    case VX_ERROR_MEMORY: return "Cannot allocate memory";
    case VX_ERROR_FORMAT: return "not in vexlan format";
    case VX_ERROR_TRUNCATED: return "archive is cut short";
    case VX_ERROR_DAMAGED: return "damaged archive";
    case VX_ERROR_CHANGED: return "file changed while it was being packed";
    case VX_ERROR_STOPPED: return "stopped";
    case VX_ERROR_UNSEEKABLE: return "input cannot be read twice (not a regular file)";
    case VX_ERROR_DST_SIZE: return "destination buffer too small";
    case VX_ERROR_ARGUMENT: return "invalid argument";
    default: return "unknown status";
    }
}

vx_context* vx_create(void)
{
    // malloc runs no constructor, so InitContext has to set up the raw memory before any use;
    // vx_free undoes both steps in reverse order.
    auto* context = static_cast<vx_context*>(std::malloc(sizeof(vx_context)));
    if (context != nullptr) InitContext(context);
    return context;
}

void vx_free(vx_context* context)
{
    if (context == nullptr) return;
    ReleaseContext(context);
    std::free(context);
}

void vx_set_threads(vx_context* context, int threads)
{
    // A negative number is taken as 0, the default.
    if (context != nullptr) context->threads = threads < 0 ? 0 : threads;
}

void vx_set_progress(vx_context* context, vx_progress_fn progress, void* user)
{
    if (context == nullptr) return;
    // Both stay in the context for every later call, so user must remain valid until it is
    // replaced or the context is freed.
    context->progress = progress;
    context->progressUser = user;
}

vx_status vx_read_info(const void* archive, size_t n, vx_info* info)
{
    if (archive == nullptr || info == nullptr) return Failed(VX_ERROR_ARGUMENT);
    ArchiveHeader header;
    int64_t headBytes = 0;
    if (vx_status s = ReadHead(MemoryInput(archive, n), &header, &headBytes); s.code != VX_OK) return s;
    int64_t bits = 0;
    if (header.method != NonCompression) {
        // There is no context to lend its store, so one is allocated for coded archives; a stored
        // one needs no tree.
        auto* store = static_cast<TreeStore*>(std::malloc(sizeof(TreeStore)));
        if (store == nullptr) return Failed(VX_ERROR_MEMORY, ENOMEM);
        bits = CodedBits(header.counts, store);
        std::free(store);
    }
    // The first bytes may be all a caller has: a stored archive's length is
    // not known from them.
    FillInfo(header, headBytes, bits, info);
    return statusOk;
}

size_t vx_pack_bound(size_t n)
{
    // Saturates instead of wrapping: 100 gives 106, while an n within 5 of SIZE_MAX gives
    // SIZE_MAX, not a tiny bound.
    return n > SIZE_MAX - headSize ? SIZE_MAX : n + headSize;
}

vx_status vx_pack(vx_context* context, const void* src, size_t n, void* dst, size_t capacity, size_t* written,
                  vx_info* info)
{
    // An empty source may be null, but dst may not: even an empty source produces a head.
    if (context == nullptr || (src == nullptr && n > 0) || dst == nullptr) return Failed(VX_ERROR_ARGUMENT);
    MemoryOutput out{static_cast<uint8_t*>(dst), capacity, 0};
    // Replaces a null source with a non-null pointer, as MemoryInput requires. With n 0 there are
    // no bytes to read behind it.
    const vx_status s = Pack(context, MemoryInput(src == nullptr ? "" : src, n),
                             EngineOutput{WriteMemory, nullptr, &out, nullptr}, info);
    if (written != nullptr) *written = out.used;
    return s;
}

vx_status vx_unpack(vx_context* context, const void* src, size_t n, void* dst, size_t capacity,
                    size_t* written)
{
    // The reverse of vx_pack: an archive has at least a head, so src is required, while dst may be
    // null with capacity 0, as for an archive of an empty source.
    if (context == nullptr || src == nullptr || (dst == nullptr && capacity > 0))
        return Failed(VX_ERROR_ARGUMENT);
    // Gives WriteMemory a valid address when dst is null. Capacity 0 lets only empty pieces
    // through, so this byte is not written.
    uint8_t none = 0;
    MemoryOutput out{dst == nullptr ? &none : static_cast<uint8_t*>(dst), capacity, 0};
    const EngineOutput output{WriteMemory, nullptr, &out, nullptr};
    const vx_status s = Unpack(context, MemoryInput(src, n), &output, nullptr, nullptr);
    if (written != nullptr) *written = out.used;
    return s;
}

vx_status vx_check(vx_context* context, const void* src, size_t n)
{
    if (context == nullptr || src == nullptr) return Failed(VX_ERROR_ARGUMENT);
    // The null output makes Unpack discard the restored bytes and keep only its verdict.
    return Unpack(context, MemoryInput(src, n), nullptr, nullptr, nullptr);
}

vx_status vx_pack_fd(vx_context* context, int input_fd, int output_fd, vx_info* info)
{
    if (context == nullptr) return Failed(VX_ERROR_ARGUMENT);
    EngineInput input;
    if (vx_status s = DescriptorInput(input_fd, &input); s.code != VX_OK) return s;
    // Pack reads the source twice, which a stream does not allow. Refused here, before the output
    // is touched.
    if (input.streamed) return Failed(VX_ERROR_UNSEEKABLE);
    if (vx_status s = CheckOutput(output_fd); s.code != VX_OK) return s;
    DescriptorOutput out{output_fd, 0};
    // The data offsets start at the descriptor's current position, so only the rest of the file is
    // packed.
    return Pack(context, input, EngineOutput{WriteDescriptor, nullptr, &out, nullptr}, info);
}

vx_status vx_unpack_fd(vx_context* context, int input_fd, int output_fd, vx_info* info, uint64_t* restored)
{
    // Nothing is written yet, also when the call fails before the restore.
    if (restored != nullptr) *restored = 0;
    if (context == nullptr) return Failed(VX_ERROR_ARGUMENT);
    EngineInput input;
    // Both descriptors are examined before the archive is read, so a bad output does not cost a
    // stream any of its input.
    if (vx_status s = DescriptorInput(input_fd, &input); s.code != VX_OK) return s;
    if (vx_status s = CheckOutput(output_fd); s.code != VX_OK) return s;
    if (!input.streamed && IsInputsFile(input_fd, output_fd)) return Failed(VX_ERROR_ARGUMENT);
    DescriptorOutput out{output_fd, 0};
    // Unlike packing, restoring also offers the engine the gathering writer.
    const EngineOutput output{WriteDescriptor, nullptr, &out, WriteDescriptorParts};
    return Unpack(context, input, &output, info, restored);
}

vx_status vx_check_fd(vx_context* context, int input_fd, vx_info* info)
{
    if (context == nullptr) return Failed(VX_ERROR_ARGUMENT);
    EngineInput input;
    if (vx_status s = DescriptorInput(input_fd, &input); s.code != VX_OK) return s;
    // A stream is accepted here, unlike in vx_pack_fd, because checking reads the archive only
    // once.
    return Unpack(context, input, nullptr, info, nullptr);
}

} // extern "C"
