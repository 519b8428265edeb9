/* The library's C interface, compiled as C99 against vexlan.h alone.
 *
 * A table of sources is packed and restored in memory and over descriptors
 * at one and at four threads; then the descriptor rules (pipes, O_APPEND, a
 * positioned output), progress and stopping, a source changed while packed,
 * damaged archives, inputs that are no archive, failing outputs and inputs,
 * an output into its input's own file, a thread setting beyond what runs,
 * and the arguments a call refuses. Scratch files live in a directory made
 * under $TMPDIR (else /tmp) and removed at the end. Every failed check is
 * printed with its case; the exit status is 1 when any failed. */
#define _XOPEN_SOURCE 700

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vexlan.h"

/* ---- checks ---- */

static long checks_run;
/* Counts each failure, including those past the 300 that check_that prints, so the summary line
   and the exit status in main stay right however many checks fail. */
static long checks_failed;
/* The case named in failure messages. It stays in force until the next set_case, and vsnprintf
   cuts a longer name at 255 characters. */
static char current_case[256];

/* Call this before the checks it describes. Otherwise check_that and die report a failure under
   the name of the case before. */
static void set_case(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(current_case, sizeof current_case, format, args);
    va_end(args);
}

/* Returns 1 when the check held and 0 when it failed, so a caller can skip steps that need the
   result. CHECK expands to a plain function call, so the message's arguments are evaluated even
   when the check holds and must be valid then too. */
static int check_that(int ok, int line, const char* expression, const char* format, ...)
{
    ++checks_run;
    if (ok) return 1;
    ++checks_failed;
    /* Limits the printed messages, so that a check failing in a loop does not bury the rest of the
       output. Counting goes on past the limit. */
    if (checks_failed <= 300) {
        va_list args;
        fprintf(stderr, "library_test.c:%d: [%s] failed: %s: ", line, current_case, expression);
        va_start(args, format);
        vfprintf(stderr, format, args);
        va_end(args);
        fputc('\n', stderr);
    }
    return 0;
}

/* The format is part of the variable arguments, so at least one argument must follow the
   condition. Comparing with 0 turns a wide value or a pointer into a plain 0 or 1 before it is
   passed as int. The macro is an expression, which lets callers write !CHECK(...) or use it as the
   body of an if. */
#define CHECK(condition, ...) check_that((condition) != 0, __LINE__, #condition, __VA_ARGS__)

/* A status against the code it should have. */
#define CHECK_CODE(status, expected, what)                                                   \
    CHECK((status).code == (expected), "%s: code %d (%s), expected %d", what, (status).code, \
          vx_strerror(status), (int)(expected))

/* Stops the run: a helper the test itself needs failed. */
static void die(const char* what)
{
    fprintf(stderr, "library_test.c: [%s] %s: %s\n", current_case, what, strerror(errno));
    /* Status 2 keeps a broken environment apart from failed checks, for which main returns 1. */
    exit(2);
}

/* ---- byte buffers ---- */

typedef struct bytes {
    /* A heap block owned by the holder of the struct. Assigning the struct copies just the
       pointer, so one of the copies may be freed and no more; bytes_copy makes an independent
       block. */
    unsigned char* p;
    /* The bytes in use. It may be set below the allocated size, as the tests do with the length a
       call wrote, because free needs no size. */
    size_t n;
} bytes;

/* The block's contents are not set: a caller fills the bytes before reading them. */
static bytes bytes_new(size_t n)
{
    bytes b;
    /* malloc(0) may return NULL, which would pass for a lack of memory. Asking for one byte gives
       even an empty buffer a pointer that is not NULL, so p == NULL can mean "no buffer" in
       source_case. */
    b.p = malloc(n ? n : 1);
    if (b.p == NULL) die("out of memory");
    b.n = n;
    return b;
}

static bytes bytes_copy(const void* p, size_t n)
{
    bytes b = bytes_new(n);
    /* memcpy must not be given a null pointer even for a length of 0, so an empty copy skips it. */
    if (n) memcpy(b.p, p, n);
    return b;
}

/* Works again on a buffer already freed, and on one of which just p was set to NULL, since
   free(NULL) does nothing. test_sources relies on this for cases without a known archive. */
static void bytes_free(bytes* b)
{
    free(b->p);
    b->p = NULL;
    b->n = 0;
}

static int same(const void* a, size_t an, const void* b, size_t bn)
{
    /* The lengths are compared first, so memcmp does not read past the shorter buffer. Two empty
       ranges are equal whatever their pointers are. */
    return an == bn && (an == 0 || memcmp(a, b, an) == 0);
}

/* The first differing offset, for messages. */
static size_t first_difference(const bytes* a, const bytes* b)
{
    /* When one buffer is a prefix of the other, the result is the shorter length: 1220 and 1221
       bytes that agree give 1220. Equal buffers give their common length. */
    size_t n = a->n < b->n ? a->n : b->n;
    size_t i = 0;
    while (i < n && a->p[i] == b->p[i]) ++i;
    return i;
}

/* Writes the low byte first by shifting, so the host's byte order plays no part and p needs no
   alignment; the stored size sits at offset 1030, which is no multiple of 4. 1480 is 0x5C8 and
   becomes C8 05 00 00. */
static void put_le32(unsigned char* p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

static uint32_t get_le32(const unsigned char* p)
{
    /* Each byte is widened to uint32_t before its shift. As a plain int, a top byte of 0x80 or
       more shifted by 24 would overflow. */
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* ---- sources ---- */

static uint64_t random_state;

/* xorshift64*: the same bytes on every machine. */
static uint32_t next_random(void)
{
    /* The state must not be 0, since shifts and exclusive-ors of 0 give 0 again and the output
       would stay 0. The tests set a seed before they draw, so their data does not depend on which
       tests ran earlier. */
    random_state ^= random_state >> 12;
    random_state ^= random_state << 25;
    random_state ^= random_state >> 27;
    /* The result is the upper half of the 64-bit product. The multiplication wraps modulo 2^64,
       which is defined for unsigned values. */
    return (uint32_t)((random_state * 2685821657736338717ULL) >> 32);
}

static bytes one_value(size_t n, unsigned char value)
{
    bytes b = bytes_new(n);
    memset(b.p, value, n);
    return b;
}

/* 01 02 03 ... FF 00 01 ...: every byte one more than the one before. */
static void fill_ramp(unsigned char* p, size_t n)
{
    size_t i;
    /* The cast wraps the value: offset 254 holds FF, offset 255 holds 00 and offset 256 holds 01. */
    for (i = 0; i < n; ++i) p[i] = (unsigned char)(i + 1);
}

static void fill_text(unsigned char* p, size_t n)
{
    static const char* const words[] = {"the",    "archive", "of",       "a",      "file",  "is",
                                        "packed", "and",     "stored",   "with",   "its",   "counts",
                                        "code",   "tree",    "restores", "every",  "byte",  "in",
                                        "order",  "when",    "reader",   "writer", "agree", "on"};
    /* Each word is followed by one separator, a newline about once in 11 times and a space
       otherwise. The inner loop also tests i, so the last word is cut where the buffer ends and
       nothing is written past n. */
    size_t i = 0;
    while (i < n) {
        const char* word = words[next_random() % (sizeof words / sizeof words[0])];
        size_t k;
        for (k = 0; word[k] != '\0' && i < n; ++k) p[i++] = (unsigned char)word[k];
        if (i < n) p[i++] = (unsigned char)(next_random() % 11 == 0 ? '\n' : ' ');
    }
}

static void fill_random(unsigned char* p, size_t n)
{
    size_t i;
    for (i = 0; i < n; ++i) p[i] = (unsigned char)next_random();
}

/* A slow walk of steps -2 to 2. */
static void fill_walk(unsigned char* p, size_t n)
{
    /* Starts in the middle of the byte range and wraps at its ends, so 1 with a step of -2 becomes
       255. The steps between neighbours take just five values while the bytes themselves spread
       widely. */
    unsigned char value = 128;
    size_t i;
    for (i = 0; i < n; ++i) {
        value = (unsigned char)(value + (int)(next_random() % 5) - 2);
        p[i] = value;
    }
}

/* The words depend on random_state as it stands, so a draw added before this call changes the text
   it returns. */
static bytes text(size_t n)
{
    bytes b = bytes_new(n);
    fill_text(b.p, n);
    return b;
}

static bytes random_bytes(size_t n)
{
    bytes b = bytes_new(n);
    fill_random(b.p, n);
    return b;
}

/* Segments of 64 KiB of text, zeros, a ramp, a walk and, less often, random
 * bytes: coded, with many byte values. */
static bytes mixed(size_t n)
{
    bytes b = bytes_new(n);
    size_t at = 0, segment = 0;
    while (at < n) {
        /* The last segment is shorter when n is no multiple of 65536, so the fill functions stay
           inside the buffer. */
        size_t len = n - at < 65536 ? n - at : 65536;
        /* The kinds repeat after seven segments, or 448 KiB, with random bytes in the seventh. 6
           MiB make 96 segments, which is 13 full rounds and 5 more, so 13 of them are random. */
        switch (segment % 7) {
        case 0:
        case 4: fill_text(b.p + at, len); break;
        case 1: memset(b.p + at, 0, len); break;
        case 2: fill_ramp(b.p + at, len); break;
        case 3:
        case 5: fill_walk(b.p + at, len); break;
        default: fill_random(b.p + at, len); break;
        }
        at += len;
        ++segment;
    }
    return b;
}

/* "BACADAEBC" and 1471 'A': the coded example of docs/format.md. */
static bytes doc_text(void)
{
    bytes b = one_value(1480, 'A');
    /* The nine letters overwrite the first nine of 1480 A's. Three of them are A again, which
       gives 1471 + 3 = 1474 A's, 2 B's, 2 C's, 1 D and 1 E: the counts that doc_text_archive sets. */
    memcpy(b.p, "BACADAEBC", 9);
    return b;
}

/* ---- archives known byte for byte (docs/format.md) ---- */

static bytes stored_archive(const bytes* source)
{
    /* A stored archive is a head of 6 bytes, four of signature and two of method with the low byte
       first, and then the source unchanged. An empty source gives the head alone. */
    bytes a = bytes_new(source->n + 6);
    memcpy(a.p, "VXPK\2\0", 6);
    if (source->n) memcpy(a.p + 6, source->p, source->n);
    return a;
}

/* A coded head with every count 0 and the stored size, then stream_n bytes. */
static bytes coded_archive(int method, uint32_t size, size_t stream_n)
{
    /* The coded head takes 1034 bytes: 4 of signature, 2 of method, 256 counts of 4 bytes each and
       the 4-byte stored size at offset 1030. */
    bytes a = bytes_new(1034 + stream_n);
    /* Clears the method's high byte, the counts and the stream in one step, so callers set just
       what is not zero. */
    memset(a.p, 0, a.n);
    memcpy(a.p, "VXPK", 4);
    a.p[4] = (unsigned char)method;
    put_le32(a.p + 1030, size);
    return a;
}

static void set_count(bytes* a, int symbol, uint32_t count)
{
    /* The counts start at offset 6, so the count of 'A', which is 65, lies at 6 + 4 * 65 = 266.
       The stored size at 1030 is left alone, which lets the damage cases make the counts and the
       size disagree. */
    put_le32(a->p + 6 + 4 * symbol, count);
}

/* A lone leaf: one symbol counted n times, the stream the one byte 00. */
static bytes lone_leaf_archive(int method, int symbol, uint32_t n)
{
    /* The result has 1035 bytes whatever n is: the head of 1034 and one stream byte, which
       coded_archive has already set to 0. */
    bytes a = coded_archive(method, n, 1);
    set_count(&a, symbol, n);
    return a;
}

/* The archive of doc_text(): codes A 0, B 11, C 100, D 1010, E 1011; the
 * stream D1 4B E0 and 184 zero bytes, 1221 bytes in all. */
static bytes doc_text_archive(void)
{
    /* The codes take 1474 * 1 + 2 * 2 + 2 * 3 + 4 + 4 = 1492 bits, which fill 187 bytes and leave
       4 bits of padding. */
    bytes a = coded_archive(VX_METHOD_NORMAL, 1480, 187);
    set_count(&a, 'A', 1474);
    set_count(&a, 'B', 2);
    set_count(&a, 'C', 2);
    set_count(&a, 'D', 1);
    set_count(&a, 'E', 1);
    /* BACADAEBC is coded as 11 0 100 0 1010 0 1011 11 100, 21 bits in all. In groups of eight they
       read 11010001, 01001011 and 11100, and the A's that follow, coded as 0, leave the rest of
       the third byte at 0. */
    a.p[1034] = 0xD1;
    a.p[1035] = 0x4B;
    a.p[1036] = 0xE0;
    return a;
}

/* ---- scratch files ---- */

static char scratch_dir[PATH_MAX];

/* The buffer out must hold PATH_MAX bytes, and make_scratch_dir must have run. A path that does
   not fit ends the run, because a shortened one could name another file. */
static void scratch_path(char* out, const char* name)
{
    int n = snprintf(out, PATH_MAX, "%s/%s", scratch_dir, name);
    if (n < 0 || n >= PATH_MAX) die("scratch path too long");
}

static void make_scratch_dir(void)
{
    const char* base = getenv("TMPDIR");
    /* An empty TMPDIR counts as unset. Taken as it is, it would put the directory at the root of
       the file system. */
    if (base == NULL || base[0] == '\0') base = "/tmp";
    snprintf(scratch_dir, sizeof scratch_dir, "%s/vexlan-library-XXXXXX", base);
    /* mkdtemp replaces the six X's in scratch_dir itself, so from here on it holds the real name
       that scratch_path builds on. */
    if (mkdtemp(scratch_dir) == NULL) die("cannot make the scratch directory");
}

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw)
{
    (void)st;
    (void)flag;
    (void)ftw;
    /* A nonzero return ends the walk, so the first entry that cannot be removed stops the removal
       there. */
    return remove(path);
}

static void remove_scratch_dir(void)
{
    /* FTW_DEPTH hands over a directory after its contents, so it is empty when remove gets it.
       FTW_PHYS keeps the walk from following symbolic links out of the scratch directory. The walk
       holds at most 16 descriptors open. */
    nftw(scratch_dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

/* A write may take fewer bytes than it was given, so the loop goes on from where the last one
   ended. An interrupted write is tried again, and a result of 0 ends the run instead of looping
   without progress. */
static void write_all(int fd, const void* p, size_t n)
{
    const unsigned char* at = p;
    while (n > 0) {
        ssize_t w = write(fd, at, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) die("write failed");
        at += w;
        n -= (size_t)w;
    }
}

static void write_file(const char* path, const void* p, size_t n)
{
    /* O_TRUNC lets later cases use the same path again: nothing of a longer earlier file stays
       behind the new bytes. */
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) die("cannot create a scratch file");
    write_all(fd, p, n);
    /* The result of close is checked as well, since a file system may report a failed write as
       late as this. */
    if (close(fd) != 0) die("close failed");
}

/* Meant for regular files that nobody is writing, because the size is taken once from fstat. An
   end of file before that size counts as an error and ends the run. */
static bytes read_file(const char* path)
{
    struct stat st;
    bytes b;
    size_t got = 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0 || fstat(fd, &st) != 0) die("cannot open a scratch file");
    b = bytes_new((size_t)st.st_size);
    while (got < b.n) {
        ssize_t r = read(fd, b.p + got, b.n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) die("read failed");
        got += (size_t)r;
    }
    close(fd);
    return b;
}

static int open_read(const char* path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0) die("cannot open a scratch file");
    return fd;
}

static int open_new(const char* path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) die("cannot create a scratch file");
    return fd;
}

/* Asks for the position without moving it. The tests use it to see that a call left its input
   where it stood, and how far it wrote into an output. */
static off_t position(int fd)
{
    return lseek(fd, 0, SEEK_CUR);
}

/* ---- a thread that feeds bytes into a pipe ---- */

typedef struct feeder {
    pthread_t thread;
    /* The write end of the pipe. The thread closes it itself, so nothing else may close it. */
    int fd;
    /* Borrowed, not copied: the bytes must stay valid until finish_feeder has joined the thread. */
    const unsigned char* p;
    size_t n;
} feeder;

/* A write to a pipe without a reader fails with EPIPE here because main ignores SIGPIPE. With the
   signal's default action it would end the whole test. */
static void* feed(void* arg)
{
    feeder* f = arg;
    size_t at = 0;
    while (at < f->n) {
        ssize_t w = write(f->fd, f->p + at, f->n - at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break; /* the reader closed its end: it has stopped reading */
        at += (size_t)w;
    }
    /* Closing the write end gives the reader its end of file. Without it, a call that reads to the
       end would wait forever. */
    close(f->fd);
    return NULL;
}

/* Returns the read end of a pipe that a thread fills with p[0..n). */
static int start_feeder(feeder* f, const void* p, size_t n)
{
    /* A pipe holds a limited number of bytes, so writing a large archive from the calling thread
       before the tested call reads would block. The thread takes a pointer to f, which must stay
       in place until finish_feeder. */
    int ends[2];
    if (pipe(ends) != 0) die("pipe failed");
    f->fd = ends[1];
    f->p = p;
    f->n = n;
    if (pthread_create(&f->thread, NULL, feed, f) != 0) die("pthread_create failed");
    return ends[0];
}

/* Closes the read end first, so that a feeder blocked on a full pipe ends. */
static void finish_feeder(feeder* f, int read_end)
{
    close(read_end);
    /* After the join the thread touches neither f nor its bytes, so the caller may use f again or
       free the bytes. */
    pthread_join(f->thread, NULL);
}

/* ---- progress ---- */

typedef struct progress_log {
    /* Includes the call that asked to stop, so after a stopped run it equals stop_at when the
       library stopped at once. */
    int calls;
    int stop_at; /* returns nonzero on this call (1 = the first); 0: never */
    uint64_t last_done;
    uint64_t first_total;
    int fell;          /* done was lower than on the call before */
    int total_changed; /* total differed from the first call's */
    int beyond_total;  /* done above a known total */
    int off_caller;    /* called on another thread than the caller's */
    /* Set by progress_start, which must therefore run on the thread that makes the library call. */
    pthread_t caller;
} progress_log;

/* Clears the log in place before each call. The context keeps pointing to the same log, so
   vx_set_progress need not be called again. */
static void progress_start(progress_log* log, int stop_at)
{
    memset(log, 0, sizeof *log);
    log->stop_at = stop_at;
    log->caller = pthread_self();
}

/* Just notes what it sees; check_progress judges it once the library call is over. Nothing here is
   locked, and a report from another thread shows up through off_caller. */
static int record_progress(void* user, uint64_t done, uint64_t total)
{
    progress_log* log = user;
    ++log->calls;
    if (log->calls == 1) log->first_total = total;
    /* An equal value is accepted, so two reports may name the same done. Just a lower one counts
       as a fall. */
    if (log->calls > 1 && done < log->last_done) log->fell = 1;
    if (total != log->first_total) log->total_changed = 1;
    /* A total of 0 means that the length is not known, as with a pipe, so there is nothing to
       compare done with. */
    if (total != 0 && done > total) log->beyond_total = 1;
    if (!pthread_equal(pthread_self(), log->caller)) log->off_caller = 1;
    log->last_done = done;
    /* Goes on asking to stop on calls after stop_at. If the library made another report, calls
       would pass stop_at and the count check in test_progress would fail. */
    return log->stop_at != 0 && log->calls >= log->stop_at;
}

/* What a call that ran to its end over an input of total bytes reported:
 * several calls (the input holds several large blocks), done rising to the
 * total, the total the same in every call (0 when not known), all on the
 * calling thread. */
static void check_progress(const progress_log* log, uint64_t total, uint64_t input_size, const char* what)
{
    /* total and input_size are separate because they differ for a pipe: an archive of 1000 bytes
       read from one should report total 0 and still end at done 1000. */
    CHECK(log->calls >= 2, "%s: %d progress calls for %llu input bytes", what, log->calls,
          (unsigned long long)input_size);
    CHECK(!log->fell, "%s: done fell between two calls", what);
    CHECK(!log->total_changed, "%s: total changed between calls", what);
    CHECK(log->first_total == total, "%s: total %llu, expected %llu", what,
          (unsigned long long)log->first_total, (unsigned long long)total);
    CHECK(!log->beyond_total, "%s: done went beyond total", what);
    CHECK(log->last_done == input_size, "%s: the last done is %llu, expected %llu", what,
          (unsigned long long)log->last_done, (unsigned long long)input_size);
    CHECK(!log->off_caller, "%s: progress called on another thread", what);
}

/* ---- the table of sources ---- */

#define ANY_CODED (-2)

/* The table owns the three buffers, and test_sources frees them at its end. The archive stays
   without a block until a packing in memory has succeeded. */
typedef struct source_case {
    const char* name;
    bytes source;
    int method;     /* the vx_method packing chooses, or ANY_CODED */
    bytes expected; /* the archive byte for byte, when known (p != NULL) */
    bytes archive;  /* what vx_pack wrote at one thread: every later call is held to it */
} source_case;

static int is_coded(int method)
{
    return method == VX_METHOD_NORMAL || method == VX_METHOD_VARIATION;
}

/* Facts of a complete archive, as a call that read it all reports them. */
static void check_full_info(const vx_info* info, const source_case* c, size_t archive_n, const char* what)
{
    /* The head is 1034 bytes for a coded archive and 6 for a stored one. For the five-letter text,
       an archive of 1221 bytes must report 1221 - 1034 = 187 data bytes. */
    int64_t head = is_coded(info->method) ? 1034 : 6;
    if (c->method == ANY_CODED)
        CHECK(is_coded(info->method), "%s: method %d, expected a coded one", what, info->method);
    else
        CHECK(info->method == c->method, "%s: method %d, expected %d", what, info->method, c->method);
    CHECK(info->head_size == head, "%s: head_size %lld", what, (long long)info->head_size);
    CHECK(info->original_size == (int64_t)c->source.n, "%s: original_size %lld, expected %zu", what,
          (long long)info->original_size, c->source.n);
    CHECK(info->archive_size == (int64_t)archive_n, "%s: archive_size %lld, expected %zu", what,
          (long long)info->archive_size, archive_n);
    CHECK(info->data_bytes == (int64_t)archive_n - head, "%s: data_bytes %lld", what,
          (long long)info->data_bytes);
    CHECK(info->damage == VX_DAMAGE_NONE, "%s: damage %d", what, info->damage);
    /* Just a coded head holds counts, so their sum is compared with the source's length for coded
       archives alone. */
    if (is_coded(info->method))
        CHECK(info->counts_sum == (int64_t)c->source.n, "%s: counts_sum %lld", what,
              (long long)info->counts_sum);
}

/* Packs in memory: the archive matches the known bytes and the one-thread
 * archive, fits the bound, and the calls around it agree with it. */
static void pack_and_restore_in_memory(vx_context* ctx, source_case* c, int threads)
{
    /* The first success fills c->archive, which the file and pipe tests then use as their
       reference. A packing that fails leaves it as it was. */
    const bytes* src = &c->source;
    size_t bound = vx_pack_bound(src->n);
    bytes archive = bytes_new(bound);
    size_t written = 0;
    vx_info info;
    vx_status st;

    CHECK(bound >= src->n + 6, "vx_pack_bound(%zu) = %zu is below a stored archive", src->n, bound);
    /* Fills the struct with a pattern, so a field that the call does not set shows as a wrong
       value instead of whatever the stack held. */
    memset(&info, 0x5A, sizeof info);
    st = vx_pack(ctx, src->p, src->n, archive.p, bound, &written, &info);
    /* After a failed packing neither the length nor the info means anything, so the steps that
       need an archive are skipped. */
    if (!CHECK_CODE(st, VX_OK, "vx_pack")) {
        bytes_free(&archive);
        return;
    }
    CHECK(written <= bound, "wrote %zu bytes, beyond the bound %zu", written, bound);
    /* From here on n is the archive's length rather than the bound. The block itself keeps its
       size. */
    archive.n = written;
    check_full_info(&info, c, written, "vx_pack's info");
    if (info.method == VX_METHOD_STORED)
        CHECK(written == src->n + 6, "a stored archive of %zu bytes for %zu", written, src->n);
    if (c->expected.p != NULL)
        CHECK(same(archive.p, archive.n, c->expected.p, c->expected.n),
              "the archive (%zu bytes) differs from the known one (%zu bytes) at %zu", archive.n,
              c->expected.n, first_difference(&archive, &c->expected));
    /* Makes the first archive the reference. test_sources starts with one thread, so later thread
       counts are compared with the bytes of a one-thread run. */
    if (c->archive.p == NULL) {
        c->archive = bytes_copy(archive.p, archive.n);
    } else {
        CHECK(same(archive.p, archive.n, c->archive.p, c->archive.n),
              "the archive at %d threads differs from the one at 1 thread at %zu", threads,
              first_difference(&archive, &c->archive));
    }

    /* The exact length suffices; one byte less does not. */
    {
        /* This block has exactly the archive's length, so a memory checker would notice a single
           byte written past it. */
        bytes exact = bytes_new(written);
        size_t w2 = 0;
        st = vx_pack(ctx, src->p, src->n, exact.p, written, &w2, NULL);
        CHECK_CODE(st, VX_OK, "vx_pack into exactly the archive's length");
        /* The bytes are compared just after a success, so a failed call gives one message and not
           a second one about contents it never wrote. */
        CHECK(st.code != VX_OK || same(exact.p, w2, archive.p, archive.n),
              "packing into an exact buffer gave other bytes");
        /* An archive has at least the 6 bytes of a stored head, so subtracting 1 cannot wrap
           around. */
        st = vx_pack(ctx, src->p, src->n, exact.p, written - 1, &w2, NULL);
        CHECK_CODE(st, VX_ERROR_DST_SIZE, "vx_pack into one byte less than the archive");
        bytes_free(&exact);
    }

    /* The head's facts. */
    {
        vx_info head;
        /* vx_read_info takes no context. It looks at the head alone, so its facts are compared
           with what vx_pack reported for the same archive. */
        st = vx_read_info(archive.p, archive.n, &head);
        CHECK_CODE(st, VX_OK, "vx_read_info");
        CHECK(head.method == info.method, "vx_read_info: method %d, vx_pack said %d", head.method,
              info.method);
        if (is_coded(info.method)) {
            CHECK(head.head_size == 1034, "vx_read_info: head_size %lld", (long long)head.head_size);
            CHECK(head.original_size == (int64_t)src->n, "vx_read_info: original_size %lld",
                  (long long)head.original_size);
            CHECK(head.archive_size == (int64_t)written,
                  "vx_read_info: archive_size %lld, the archive has %zu", (long long)head.archive_size,
                  written);
        } else {
            /* vx_read_info reads a prefix: it cannot know a stored archive's end. */
            CHECK(head.head_size == 6, "vx_read_info: head_size %lld", (long long)head.head_size);
            CHECK(head.original_size == -1, "vx_read_info: a stored original_size %lld",
                  (long long)head.original_size);
            CHECK(head.archive_size == -1, "vx_read_info: a stored archive_size %lld",
                  (long long)head.archive_size);
        }
    }

    st = vx_check(ctx, archive.p, archive.n);
    CHECK_CODE(st, VX_OK, "vx_check");

    /* Restored into exactly its size, then into one byte less. */
    {
        bytes restored = bytes_new(src->n);
        /* Starts at a value that no restored length can have. With 0, a call that never set it
           would pass for the empty source. */
        size_t got = (size_t)-1;
        st = vx_unpack(ctx, archive.p, archive.n, restored.p, src->n, &got);
        CHECK_CODE(st, VX_OK, "vx_unpack");
        CHECK(got == src->n, "vx_unpack restored %zu bytes of %zu", got, src->n);
        CHECK(got != src->n || same(restored.p, got, src->p, src->n), "vx_unpack restored other bytes");
        /* Skipped for an empty source, where src->n - 1 would wrap around to the largest size_t. */
        if (src->n > 0) {
            st = vx_unpack(ctx, archive.p, archive.n, restored.p, src->n - 1, &got);
            CHECK_CODE(st, VX_ERROR_DST_SIZE, "vx_unpack into one byte less than the source");
        }
        bytes_free(&restored);
    }
    bytes_free(&archive);
}

/* Packs and restores over regular files: the source behind a prefix that the
 * input's position skips, the output a new file. */
static void pack_and_restore_over_files(vx_context* ctx, const source_case* c)
{
    static const char prefix[] = "PREFIX!";
    /* Leaves out the string's terminating zero, so the prefix is 7 bytes long. */
    const off_t skip = (off_t)(sizeof prefix - 1);
    const bytes* src = &c->source;
    char src_path[PATH_MAX], arc_path[PATH_MAX], out_path[PATH_MAX];
    bytes file, archive;
    vx_info info;
    vx_status st;
    uint64_t restored = 0;
    int in, out;

    scratch_path(src_path, "source");
    scratch_path(arc_path, "source.vxp");
    scratch_path(out_path, "restored");
    file = bytes_new(src->n + (size_t)skip);
    memcpy(file.p, prefix, (size_t)skip);
    if (src->n) memcpy(file.p + skip, src->p, src->n);
    write_file(src_path, file.p, file.n);
    bytes_free(&file);

    in = open_read(src_path);
    /* The tested calls must start at the descriptor's position and not at offset 0. If they took
       in the prefix, the archive would hold 7 extra bytes. */
    if (lseek(in, skip, SEEK_SET) != skip) die("lseek failed");
    out = open_new(arc_path);
    memset(&info, 0x5A, sizeof info);
    st = vx_pack_fd(ctx, in, out, &info);
    CHECK_CODE(st, VX_OK, "vx_pack_fd");
    /* The input is expected back at the position it had, while the output's position moves on by
       the bytes written. */
    CHECK(position(in) == skip, "vx_pack_fd moved the input to %lld", (long long)position(in));
    CHECK(position(out) == (off_t)c->archive.n, "the output's position is %lld after %zu bytes",
          (long long)position(out), c->archive.n);
    close(in);
    close(out);
    archive = read_file(arc_path);
    /* Needs the reference archive in c->archive, so test_sources calls this function just when
       packing in memory has filled it. */
    CHECK(same(archive.p, archive.n, c->archive.p, c->archive.n),
          "vx_pack_fd wrote %zu bytes, not vx_pack's %zu (first difference at %zu)", archive.n, c->archive.n,
          first_difference(&archive, &c->archive));
    if (st.code == VX_OK) check_full_info(&info, c, c->archive.n, "vx_pack_fd's info");
    bytes_free(&archive);

    /* The archive, also behind a prefix, checked and restored. */
    file = bytes_new(c->archive.n + (size_t)skip);
    memcpy(file.p, prefix, (size_t)skip);
    memcpy(file.p + skip, c->archive.p, c->archive.n);
    /* Replaces the archive that vx_pack_fd wrote by the same bytes behind the prefix, so checking
       and restoring must respect the input's position too. */
    write_file(arc_path, file.p, file.n);
    bytes_free(&file);

    in = open_read(arc_path);
    if (lseek(in, skip, SEEK_SET) != skip) die("lseek failed");
    memset(&info, 0x5A, sizeof info);
    st = vx_check_fd(ctx, in, &info);
    CHECK_CODE(st, VX_OK, "vx_check_fd");
    CHECK(position(in) == skip, "vx_check_fd moved the input to %lld", (long long)position(in));
    if (st.code == VX_OK) check_full_info(&info, c, c->archive.n, "vx_check_fd's info");

    out = open_new(out_path);
    memset(&info, 0x5A, sizeof info);
    /* Reads the same descriptor again without a seek. This works because vx_check_fd leaves the
       position at skip, which the check above makes sure of. */
    st = vx_unpack_fd(ctx, in, out, &info, &restored);
    CHECK_CODE(st, VX_OK, "vx_unpack_fd");
    CHECK(restored == src->n, "vx_unpack_fd restored %llu bytes of %zu", (unsigned long long)restored,
          src->n);
    CHECK(position(in) == skip, "vx_unpack_fd moved the input to %lld", (long long)position(in));
    if (st.code == VX_OK) check_full_info(&info, c, c->archive.n, "vx_unpack_fd's info");
    close(in);
    close(out);
    {
        bytes back = read_file(out_path);
        CHECK(same(back.p, back.n, src->p, src->n), "vx_unpack_fd's file (%zu bytes) differs from the source",
              back.n);
        bytes_free(&back);
    }
}

/* A pipe as input: restoring and checking read it to its end; packing refuses
 * it and writes nothing. */
static void pipes_as_input(vx_context* ctx, const source_case* c)
{
    char out_path[PATH_MAX];
    feeder f;
    vx_info info;
    vx_status st;
    uint64_t restored = 0;
    int in, out;

    scratch_path(out_path, "from-pipe");
    in = start_feeder(&f, c->archive.p, c->archive.n);
    out = open_new(out_path);
    st = vx_unpack_fd(ctx, in, out, &info, &restored);
    /* The read end is closed and the thread joined before the results are looked at, so the feeder
       can be started again below. */
    finish_feeder(&f, in);
    close(out);
    CHECK_CODE(st, VX_OK, "vx_unpack_fd from a pipe");
    CHECK(restored == c->source.n, "vx_unpack_fd from a pipe restored %llu bytes",
          (unsigned long long)restored);
    /* The archive's length is expected even from a pipe, since the restore has read it to its end. */
    if (st.code == VX_OK) check_full_info(&info, c, c->archive.n, "vx_unpack_fd's info from a pipe");
    {
        bytes back = read_file(out_path);
        CHECK(same(back.p, back.n, c->source.p, c->source.n), "restored from a pipe: other bytes (%zu)",
              back.n);
        bytes_free(&back);
    }

    in = start_feeder(&f, c->archive.p, c->archive.n);
    st = vx_check_fd(ctx, in, &info);
    finish_feeder(&f, in);
    CHECK_CODE(st, VX_OK, "vx_check_fd from a pipe");

    in = start_feeder(&f, c->source.p, c->source.n);
    out = open_new(out_path);
    st = vx_pack_fd(ctx, in, out, &info);
    /* The refused call leaves the pipe unread, so with a large source the feeder sits blocked in
       write. Closing the read end makes that write fail, and the thread ends. */
    finish_feeder(&f, in);
    CHECK_CODE(st, VX_ERROR_UNSEEKABLE, "vx_pack_fd from a pipe");
    /* Position 0 in a file that open_new has just emptied shows that the refused call wrote
       nothing. */
    CHECK(position(out) == 0, "vx_pack_fd from a pipe wrote %lld bytes", (long long)position(out));
    close(out);
}

static void test_sources(void)
{
    /* Has room for exactly the nine cases filled in below, so a new case needs a larger array. */
    source_case cases[9];
    size_t count = 0, i;
    int k;
    /* The text, the random bytes and the mixed data draw from this one state in turn. A new case
       that draws in between changes the sources after it. */
    random_state = 0x9E3779B97F4A7C15ULL;

    cases[count].name = "empty";
    cases[count].source = bytes_new(0);
    cases[count].method = VX_METHOD_STORED;
    cases[count].expected = stored_archive(&cases[count].source);
    ++count;
    cases[count].name = "1 byte";
    cases[count].source = one_value(1, 'x');
    cases[count].method = VX_METHOD_STORED;
    cases[count].expected = stored_archive(&cases[count].source);
    ++count;
    cases[count].name = "1284 bytes of one value (stored: coding saves too little)";
    cases[count].source = one_value(1284, 'A');
    /* A coded archive of one value takes 1035 bytes and the stored one 1284 + 6 = 1290, so coding
       would save 255 bytes. One more source byte makes that 256, and the next case expects the
       coded form. */
    cases[count].method = VX_METHOD_STORED;
    cases[count].expected = stored_archive(&cases[count].source);
    ++count;
    cases[count].name = "1285 bytes of one value (a lone leaf)";
    cases[count].source = one_value(1285, 'A');
    cases[count].method = VX_METHOD_NORMAL;
    cases[count].expected = lone_leaf_archive(VX_METHOD_NORMAL, 'A', 1285);
    ++count;
    cases[count].name = "a ramp 01 02 03 ... of 3000 bytes";
    cases[count].source = bytes_new(3000);
    fill_ramp(cases[count].source.p, 3000);
    cases[count].method = VX_METHOD_VARIATION;
    /* Each byte is one more than the one before. Subtracting a byte from its predecessor, with 0
       before the first, gives -1 or 0xFF for all 3000 bytes, so a single symbol is counted. */
    cases[count].expected = lone_leaf_archive(VX_METHOD_VARIATION, 0xFF, 3000);
    ++count;
    cases[count].name = "the five-letter text of the format document";
    cases[count].source = doc_text();
    cases[count].method = VX_METHOD_NORMAL;
    cases[count].expected = doc_text_archive();
    ++count;
    cases[count].name = "300 KB of text";
    cases[count].source = text(300000);
    cases[count].method = ANY_CODED;
    /* Marks the archive as not known byte for byte. The length is left unset, because n is read
       just when p is not NULL. */
    cases[count].expected.p = NULL;
    ++count;
    cases[count].name = "100 KB of random bytes";
    cases[count].source = random_bytes(100000);
    cases[count].method = VX_METHOD_STORED;
    cases[count].expected = stored_archive(&cases[count].source);
    ++count;
    cases[count].name = "6 MB of mixed data";
    cases[count].source = mixed(6u << 20);
    cases[count].method = ANY_CODED;
    cases[count].expected.p = NULL;
    ++count;

    /* The array starts with indeterminate contents. The NULL tells pack_and_restore_in_memory that
       there is no reference archive yet. */
    for (i = 0; i < count; ++i) cases[i].archive.p = NULL;
    /* 300: more threads than the pool runs (256), which per-thread state
     * must still be sized for. */
    for (k = 0; k < 3; ++k) {
        /* One thread has to come first, since that run provides the archive which the runs at 4
           and 300 threads must match byte for byte. */
        static const int thread_counts[3] = {1, 4, 300};
        const int t = thread_counts[k];
        /* A new context for each thread count, used for all sources in turn, so the sources also
           test that one call leaves nothing behind that disturbs the next. */
        vx_context* ctx = vx_create();
        if (ctx == NULL) die("vx_create failed");
        vx_set_threads(ctx, t);
        for (i = 0; i < count; ++i) {
            set_case("%s, %d thread%s, in memory", cases[i].name, t, t == 1 ? "" : "s");
            pack_and_restore_in_memory(ctx, &cases[i], t);
            /* Without a reference archive, because packing in memory failed, the file and pipe
               tests have nothing to read or compare with. */
            if (cases[i].archive.p == NULL) continue;
            set_case("%s, %d thread%s, over files", cases[i].name, t, t == 1 ? "" : "s");
            pack_and_restore_over_files(ctx, &cases[i]);
            set_case("%s, %d thread%s, pipes", cases[i].name, t, t == 1 ? "" : "s");
            pipes_as_input(ctx, &cases[i]);
        }
        vx_free(ctx);
    }
    for (i = 0; i < count; ++i) {
        bytes_free(&cases[i].source);
        bytes_free(&cases[i].expected);
        bytes_free(&cases[i].archive);
    }
}

/* ---- outputs are streams ---- */

/* An output is written from where it stands: behind existing bytes with
 * O_APPEND; from a position inside a file, keeping what lies before it and,
 * since nothing is cut, what lies beyond the written bytes. */
static void test_output_positions(void)
{
    /* The number of 'x' bytes in the output file before each call. It is larger than both the
       archive of 1221 bytes and the source of 1480, so a write near the start leaves a tail to
       check. */
    enum { existing = 5000 };
    typedef struct placement {
        const char* name;
        int append;  /* opened with O_APPEND (its position stays 0) */
        off_t start; /* else: the position the call starts from */
    } placement;
    static const placement places[] = {
        {"O_APPEND after existing bytes", 1, 0},
        {"positioned at the end of the file", 0, existing},
        {"positioned inside the file, the archive reaching past its end", 0, existing - 100},
        {"positioned inside the file, its tail longer than the archive", 0, 40},
    };
    vx_context* ctx = vx_create();
    bytes source = doc_text(), archive = doc_text_archive();
    bytes old = one_value(existing, 'x');
    char src_path[PATH_MAX], arc_path[PATH_MAX], out_path[PATH_MAX];
    size_t i;
    int step;

    if (ctx == NULL) die("vx_create failed");
    scratch_path(src_path, "positions-source");
    scratch_path(arc_path, "positions-source.vxp");
    scratch_path(out_path, "positions-output");
    write_file(src_path, source.p, source.n);
    write_file(arc_path, archive.p, archive.n);
    for (i = 0; i < sizeof places / sizeof places[0]; ++i) {
        for (step = 0; step < 2; ++step) {
            const placement* p = &places[i];
            /* Packing writes the archive into the output and restoring writes the source, so both
               kinds of call go through each placement. */
            const bytes* body = step == 0 ? &archive : &source;
            /* With O_APPEND a write goes to the end of the file whatever the position says, so the
               new bytes are expected from offset 5000 on. */
            off_t at = p->append ? existing : p->start;
            /* The file ends at the later of the old end and the end of the new bytes. The archive
               of 1221 bytes written at 4900 gives 6121; written at 40 it ends at 1261, and the
               file keeps its 5000 bytes. */
            size_t end = (size_t)at + body->n > existing ? (size_t)at + body->n : existing;
            bytes expected = bytes_new(end), got;
            vx_status st;
            int in, out;

            set_case("%s: %s", step == 0 ? "vx_pack_fd" : "vx_unpack_fd", p->name);
            /* Bytes outside the written range must still be 'x', so the expected file is filled
               with them before the new bytes are laid over it. */
            memset(expected.p, 'x', end);
            memcpy(expected.p + at, body->p, body->n);
            write_file(out_path, old.p, old.n);
            /* Opened without O_TRUNC, unlike open_new, since the bytes already in the file are
               what the case is about. */
            out = open(out_path, O_WRONLY | (p->append ? O_APPEND : 0));
            if (out < 0) die("cannot open the output");
            if (!p->append && lseek(out, p->start, SEEK_SET) != p->start) die("lseek failed");
            in = open_read(step == 0 ? src_path : arc_path);
            st = step == 0 ? vx_pack_fd(ctx, in, out, NULL) : vx_unpack_fd(ctx, in, out, NULL, NULL);
            CHECK_CODE(st, VX_OK, "the call");
            close(in);
            close(out);
            got = read_file(out_path);
            CHECK(same(got.p, got.n, expected.p, expected.n),
                  "the file has %zu bytes, expected %zu; first difference at %zu", got.n, expected.n,
                  first_difference(&got, &expected));
            bytes_free(&got);
            bytes_free(&expected);
        }
    }
    vx_free(ctx);
    bytes_free(&source);
    bytes_free(&archive);
    bytes_free(&old);
}

/* ---- progress and stopping ---- */

static void test_progress(void)
{
    bytes source, archive, restored;
    char src_path[PATH_MAX], arc_path[PATH_MAX], out_path[PATH_MAX];
    int t;

    random_state = 0x243F6A8885A308D3ULL;
    source = mixed(5u << 20);
    archive = bytes_new(vx_pack_bound(source.n));
    restored = bytes_new(source.n);
    scratch_path(src_path, "progress-source");
    scratch_path(arc_path, "progress-source.vxp");
    scratch_path(out_path, "progress-output");
    write_file(src_path, source.p, source.n);

    /* Runs at 1 and then at 4 threads. */
    for (t = 1; t <= 4; t += 3) {
        vx_context* ctx = vx_create();
        progress_log log;
        vx_status st;
        size_t written = 0, got = 0;
        int call, in, out;
        feeder f;

        if (ctx == NULL) die("vx_create failed");
        vx_set_threads(ctx, t);
        /* Registers the address of log, which has no contents yet. Each call below needs a
           progress_start first. */
        vx_set_progress(ctx, record_progress, &log);

        set_case("progress, %d thread%s", t, t == 1 ? "" : "s");
        progress_start(&log, 0);
        st = vx_pack(ctx, source.p, source.n, archive.p, archive.n, &written, NULL);
        CHECK_CODE(st, VX_OK, "vx_pack");
        /* Packing reports its progress in source bytes. Checking and restoring report theirs in
           archive bytes, which is why the length written is passed for them. */
        check_progress(&log, source.n, source.n, "vx_pack");
        write_file(arc_path, archive.p, written);

        progress_start(&log, 0);
        st = vx_check(ctx, archive.p, written);
        CHECK_CODE(st, VX_OK, "vx_check");
        check_progress(&log, written, written, "vx_check");

        progress_start(&log, 0);
        st = vx_unpack(ctx, archive.p, written, restored.p, restored.n, &got);
        CHECK_CODE(st, VX_OK, "vx_unpack");
        check_progress(&log, written, written, "vx_unpack");

        progress_start(&log, 0);
        in = open_read(src_path);
        out = open_new(out_path);
        st = vx_pack_fd(ctx, in, out, NULL);
        close(in);
        close(out);
        CHECK_CODE(st, VX_OK, "vx_pack_fd");
        check_progress(&log, source.n, source.n, "vx_pack_fd");

        progress_start(&log, 0);
        in = open_read(arc_path);
        st = vx_check_fd(ctx, in, NULL);
        close(in);
        CHECK_CODE(st, VX_OK, "vx_check_fd");
        check_progress(&log, written, written, "vx_check_fd");

        progress_start(&log, 0);
        in = open_read(arc_path);
        out = open_new(out_path);
        st = vx_unpack_fd(ctx, in, out, NULL, NULL);
        close(in);
        close(out);
        CHECK_CODE(st, VX_OK, "vx_unpack_fd");
        check_progress(&log, written, written, "vx_unpack_fd");

        /* A pipe's length is not known: total 0. */
        progress_start(&log, 0);
        in = start_feeder(&f, archive.p, written);
        out = open_new(out_path);
        st = vx_unpack_fd(ctx, in, out, NULL, NULL);
        finish_feeder(&f, in);
        close(out);
        CHECK_CODE(st, VX_OK, "vx_unpack_fd from a pipe");
        /* The total stays 0 throughout, but done must still end at the number of bytes that came
           through the pipe. */
        check_progress(&log, 0, written, "vx_unpack_fd from a pipe");

        /* A nonzero return stops each call: at the first report, and later. */
        for (call = 1; call <= 2; ++call) {
            /* In the order of the switch below, so name[which] fits the call that was made. From
               index 3 on the calls use descriptors. */
            const char* name[6] = {"vx_pack",    "vx_check",    "vx_unpack",
                                   "vx_pack_fd", "vx_check_fd", "vx_unpack_fd"};
            int which;
            set_case("stopped at progress call %d, %d thread%s", call, t, t == 1 ? "" : "s");
            for (which = 0; which < 6; ++which) {
                size_t w = 0;
                progress_start(&log, call);
                in = which >= 3 ? open_read(which == 3 ? src_path : arc_path) : -1;
                out = which == 3 || which == 5 ? open_new(out_path) : -1;
                switch (which) {
                /* Packs into the buffer for restored data, because the archive must stay whole for
                   the checks and restores that follow. */
                case 0: st = vx_pack(ctx, source.p, source.n, restored.p, restored.n, &w, NULL); break;
                case 1: st = vx_check(ctx, archive.p, written); break;
                case 2: st = vx_unpack(ctx, archive.p, written, restored.p, restored.n, &w); break;
                case 3: st = vx_pack_fd(ctx, in, out, NULL); break;
                case 4: st = vx_check_fd(ctx, in, NULL); break;
                default: st = vx_unpack_fd(ctx, in, out, NULL, NULL); break;
                }
                if (in >= 0) close(in);
                if (out >= 0) close(out);
                CHECK_CODE(st, VX_ERROR_STOPPED, name[which]);
                /* Exactly call reports are expected: fewer would mean that the stop came from
                   elsewhere, more that the library went on after being asked to stop. */
                CHECK(log.calls == call, "%s: %d progress calls, the last asked to stop at call %d",
                      name[which], log.calls, call);
            }
        }

        /* The context serves the next call as before. */
        set_case("after a stop, %d thread%s", t, t == 1 ? "" : "s");
        /* The log still says to stop at call 2 and has already counted that far, so leaving the
           callback in place would stop the next call at its first report. */
        vx_set_progress(ctx, NULL, NULL);
        st = vx_unpack(ctx, archive.p, written, restored.p, restored.n, &got);
        CHECK_CODE(st, VX_OK, "vx_unpack after stopped calls");
        /* The stopped calls have written into this buffer, so equal bytes show that the last
           restore filled it completely. */
        CHECK(same(restored.p, got, source.p, source.n),
              "vx_unpack after stopped calls restored other bytes");
        vx_free(ctx);
    }
    bytes_free(&source);
    bytes_free(&archive);
    bytes_free(&restored);
}

/* ---- a source that changes while it is packed ---- */

enum change_kind { change_bytes, change_cut, change_grow };

typedef struct changer {
    /* A descriptor of its own, so the changes go through the file and leave the packing call's
       descriptor and its position alone. */
    int fd; /* the source, opened for writing */
    enum change_kind kind;
    off_t size;
    /* Counts the reports. It picks the value for change_bytes, limits the other two kinds to one
       change, and shows test_changed_source that a change took place. */
    int calls;
} changer;

/* Changes the source at every progress report: its first and last bytes to
 * new values, or its length (once). */
static int change_source(void* user, uint64_t done, uint64_t total)
{
    changer* c = user;
    /* Starts at 80 hex and goes up by one with each report, so a report does not write back the
       value that the one before it wrote. */
    unsigned char value = (unsigned char)(0x80 + c->calls);
    (void)done;
    (void)total;
    ++c->calls;
    switch (c->kind) {
    case change_bytes:
        if (pwrite(c->fd, &value, 1, 0) != 1 || pwrite(c->fd, &value, 1, c->size - 1) != 1)
            die("pwrite failed");
        break;
    case change_cut:
        /* Cuts 4 MiB down to 2 MiB at the first report. Later reports leave the file alone. */
        if (c->calls == 1 && ftruncate(c->fd, c->size / 2) != 0) die("ftruncate failed");
        break;
    case change_grow:
        if (c->calls == 1) {
            bytes more = one_value(1u << 20, 'g');
            /* Writes right behind the old end, so the bytes that the source had at the start stay
               the same and just its length grows. */
            if (pwrite(c->fd, more.p, more.n, c->size) != (ssize_t)more.n) die("pwrite failed");
            bytes_free(&more);
        }
        break;
    }
    /* Zero lets the packing go on, so the call can fail just by noticing the change itself. */
    return 0;
}

static void test_changed_source(void)
{
    static const char* const kinds[] = {"bytes rewritten", "cut to half", "grown by 1 MiB"};
    bytes source;
    char src_path[PATH_MAX], out_path[PATH_MAX];
    int t, k;

    random_state = 0x13198A2E03707344ULL;
    source = mixed(4u << 20);
    scratch_path(src_path, "changing-source");
    scratch_path(out_path, "changing-source.vxp");
    for (t = 1; t <= 4; t += 3) {
        for (k = 0; k < 3; ++k) {
            vx_context* ctx = vx_create();
            changer c;
            vx_status st;
            int in, out;

            if (ctx == NULL) die("vx_create failed");
            set_case("source %s while packed, %d thread%s", kinds[k], t, t == 1 ? "" : "s");
            /* Written anew for each case, since the case before has changed or resized the file. */
            write_file(src_path, source.p, source.n);
            c.fd = open(src_path, O_WRONLY);
            if (c.fd < 0) die("cannot open the source for writing");
            c.kind = (enum change_kind)k;
            c.size = (off_t)source.n;
            c.calls = 0;
            vx_set_threads(ctx, t);
            vx_set_progress(ctx, change_source, &c);
            in = open_read(src_path);
            out = open_new(out_path);
            st = vx_pack_fd(ctx, in, out, NULL);
            /* Without a report the source stays as it was, and the status checked next would say
               nothing about changes. */
            CHECK(c.calls >= 1, "no progress report: the source was not changed");
            /* Any of the three changes must give this code, even the growth, which leaves the
               bytes already there untouched. */
            CHECK_CODE(st, VX_ERROR_CHANGED, "vx_pack_fd");
            close(in);
            close(out);
            close(c.fd);
            vx_free(ctx);
        }
    }
    bytes_free(&source);
}

/* ---- damaged archives ---- */

/* One change to the archive of doc_text() and what vx_check makes of it. */
typedef struct damage_case {
    const char* name;
    size_t cut;         /* bytes removed from the end */
    int append;         /* a zero byte added */
    long flip_at;       /* archive offset of a flipped bit, or -1 */
    unsigned char mask; /* the bit */
    int raise_symbol;   /* counts[raise_symbol] += raise_by */
    int raise_by;
    int lower_symbol; /* counts[lower_symbol] -= 1, when >= 0 */
    /* Stored as 32 bits by make_damaged, so -1 is written as FF FF FF FF. The cases that do not
       change it give the true 1480, because the field is written for each case. */
    int64_t size;     /* the stored size */
    int damage;
    int64_t counts_sum;
    /* Bytes restored: exactly this many, a prefix of the source; -1: at most
     * the stored size, the bytes before prefix_limit those of the source;
     * -2: at most the stored size (another tree decodes other bytes). */
    long restored;
    /* Used when restored is -1. For the flipped bit it is 388, the number of bytes decoded before
       that bit has an effect. */
    long prefix_limit;
} damage_case;

/* An unused lower_symbol must be -1, because 0 names symbol 0, while an unused raise is marked by
   raise_by 0. In the flipped-bit case one symbol takes 3 bits instead of 1, so 1480 symbols need
   1494 of the 1496 bits and the stream is still long enough. */
static const damage_case damage_cases[] = {
    /* 87 stream bytes: 696 bits, 9 symbols in the first 21, then 675 A's. */
    {"100 bytes cut from the stream", 100, 0, -1, 0, 0, 0, -1, 1480, VX_DAMAGE_STREAM_SHORT, 1480, 684, 0},
    /* 186 stream bytes: 1488 bits, 4 symbols short. */
    {"the final byte cut", 1, 0, -1, 0, 0, 0, -1, 1480, VX_DAMAGE_STREAM_SHORT, 1480, 1476, 0},
    {"the whole stream cut", 187, 0, -1, 0, 0, 0, -1, 1480, VX_DAMAGE_STREAM_SHORT, 1480, 0, 0},
    {"one byte more", 0, 1, -1, 0, 0, 0, -1, 1480, VX_DAMAGE_LENGTH, 1480, 1480, 0},
    /* Bits 1492 to 1495 are padding. */
    {"a padding bit set", 0, 0, 1220, 0x01, 0, 0, -1, 1480, VX_DAMAGE_PADDING, 1480, 1480, 0},
    /* Bit 400 of the stream: the 389th symbol becomes C (100), one C too many. */
    {"a flipped bit in the stream", 0, 0, 1034 + 50, 0x80, 0, 0, -1, 1480, VX_DAMAGE_COUNTS, 1480, -1, 388},
    /* A 1473, B 3 keeps every code: the stream decodes to the source. */
    {"a count moved to another symbol", 0, 0, -1, 0, 'B', 1, 'A', 1480, VX_DAMAGE_COUNTS, 1480, -1, 1480},
    {"a raised count", 0, 0, -1, 0, 'A', 1, -1, 1480, VX_DAMAGE_COUNTS_SUM, 1481, -1, 1480},
    {"a count for an absent symbol", 0, 0, -1, 0, 'Z', 1, -1, 1480, VX_DAMAGE_COUNTS_SUM, 1481, -2, 0},
    {"a raised stored size", 0, 0, -1, 0, 0, 0, -1, 1481, VX_DAMAGE_COUNTS_SUM, 1480, -1, 1480},
    {"a negative stored size", 0, 0, -1, 0, 0, 0, -1, -1, VX_DAMAGE_COUNTS_SUM, 1480, 0, 0},
};

static bytes make_damaged(const damage_case* d)
{
    bytes good = doc_text_archive();
    /* At most one of cut and append is used in the table: cutting 100 bytes leaves 1121, and
       adding one gives 1222. */
    bytes a = bytes_new(good.n - d->cut + (size_t)d->append);
    /* Gives the added byte its value 0, since the copy below fills just what comes from the good
       archive. */
    memset(a.p, 0, a.n);
    memcpy(a.p, good.p, good.n - d->cut);
    if (d->flip_at >= 0) a.p[d->flip_at] ^= d->mask;
    /* The counts are read back and changed by one step, so raising 'B' and lowering 'A' turns 2
       and 1474 into 3 and 1473 with the sum still 1480. */
    if (d->raise_by) set_count(&a, d->raise_symbol, get_le32(a.p + 6 + 4 * d->raise_symbol) + d->raise_by);
    if (d->lower_symbol >= 0) set_count(&a, d->lower_symbol, get_le32(a.p + 6 + 4 * d->lower_symbol) - 1);
    put_le32(a.p + 1030, (uint32_t)d->size);
    bytes_free(&good);
    return a;
}

static void check_damaged_restore(const damage_case* d, const bytes* source, const unsigned char* p,
                                  size_t got, const char* what)
{
    /* A negative stored size allows no bytes at all, so the limit becomes 0 instead of wrapping to
       a huge size_t. */
    size_t limit = d->size > 0 ? (size_t)d->size : 0;
    if (d->restored >= 0) {
        CHECK(got == (size_t)d->restored, "%s restored %zu bytes, expected %ld", what, got, d->restored);
    } else {
        CHECK(got <= limit, "%s restored %zu bytes, beyond the stored size", what, got);
    }
    if (d->restored != -2) {
        /* With an exact length the whole result is compared. Otherwise the comparison ends at
           prefix_limit, or earlier when fewer bytes were restored. */
        size_t n = d->restored >= 0 ? got : (got < (size_t)d->prefix_limit ? got : (size_t)d->prefix_limit);
        /* A case with a stored size of 1481 can restore one byte more than the source holds, so
           the comparison is kept inside the source's 1480 bytes. */
        if (n > source->n) n = source->n;
        CHECK(same(p, n, source->p, n), "%s: the first %zu restored bytes are not the source's", what, n);
    }
    /* This pair of values occurs in the flipped-bit case alone. It shows that decoding really went
       on through the changed bit, at offset 388, and did not stop in front of it. */
    if (d->damage == VX_DAMAGE_COUNTS && d->prefix_limit == 388 && got > 388)
        CHECK(p[388] == 'C', "%s: byte 388 is %02X, the flipped bit decodes a C there", what, p[388]);
}

static void check_damage_info(const vx_info* info, const damage_case* d, size_t n, const char* what)
{
    CHECK(info->damage == d->damage, "%s: damage %d, expected %d", what, info->damage, d->damage);
    /* Counts the bytes that are really there behind the head, not those the head promises: with
       100 cut it is 1121 - 1034 = 87. */
    CHECK(info->data_bytes == (int64_t)n - 1034, "%s: data_bytes %lld of %zu archive bytes", what,
          (long long)info->data_bytes, n);
    CHECK(info->counts_sum == d->counts_sum, "%s: counts_sum %lld, expected %lld", what,
          (long long)info->counts_sum, (long long)d->counts_sum);
    CHECK(info->method == VX_METHOD_NORMAL && info->head_size == 1034, "%s: method %d, head_size %lld", what,
          info->method, (long long)info->head_size);
}

static void test_damaged_archives(void)
{
    vx_context* ctx = vx_create();
    bytes source = doc_text();
    char arc_path[PATH_MAX], out_path[PATH_MAX];
    size_t i;

    if (ctx == NULL) die("vx_create failed");
    scratch_path(arc_path, "damaged.vxp");
    scratch_path(out_path, "damaged-restored");
    for (i = 0; i < sizeof damage_cases / sizeof damage_cases[0]; ++i) {
        const damage_case* d = &damage_cases[i];
        bytes a = make_damaged(d);
        /* Larger than the largest stored size in the table, 1481, so the restore cannot fail for
           lack of room and the damage itself decides the status. */
        bytes dst = bytes_new(2000);
        vx_info info;
        vx_status st;
        /* This and restored start at a value no call should report, so a damaged restore that does
           not set its count is noticed. */
        size_t got = (size_t)-1;
        uint64_t restored = (uint64_t)-1;
        int in, out;

        set_case("damaged: %s", d->name);
        /* The largest cut, 187 bytes, leaves the 1034 bytes of the head, so reading the head
           succeeds in each of these cases. */
        st = vx_read_info(a.p, a.n, &info);
        CHECK_CODE(st, VX_OK, "vx_read_info (the head is whole)");
        st = vx_check(ctx, a.p, a.n);
        CHECK_CODE(st, VX_ERROR_DAMAGED, "vx_check");
        st = vx_unpack(ctx, a.p, a.n, dst.p, dst.n, &got);
        CHECK_CODE(st, VX_ERROR_DAMAGED, "vx_unpack");
        check_damaged_restore(d, &source, dst.p, got, "vx_unpack");

        write_file(arc_path, a.p, a.n);
        in = open_read(arc_path);
        memset(&info, 0x5A, sizeof info);
        st = vx_check_fd(ctx, in, &info);
        CHECK_CODE(st, VX_ERROR_DAMAGED, "vx_check_fd");
        check_damage_info(&info, d, a.n, "vx_check_fd");
        close(in);

        in = open_read(arc_path);
        out = open_new(out_path);
        memset(&info, 0x5A, sizeof info);
        st = vx_unpack_fd(ctx, in, out, &info, &restored);
        CHECK_CODE(st, VX_ERROR_DAMAGED, "vx_unpack_fd");
        check_damage_info(&info, d, a.n, "vx_unpack_fd");
        close(in);
        close(out);
        {
            bytes back = read_file(out_path);
            /* A damaged restore keeps what it could decode, so the reported count must match the
               bytes that are really in the file. */
            CHECK(restored == back.n, "vx_unpack_fd says %llu bytes restored, the file has %zu",
                  (unsigned long long)restored, back.n);
            check_damaged_restore(d, &source, back.p, back.n, "vx_unpack_fd");
            CHECK(got == back.n && same(back.p, back.n, dst.p, got),
                  "vx_unpack_fd restored other bytes than vx_unpack (%zu and %zu)", back.n, got);
            bytes_free(&back);
        }
        bytes_free(&a);
        bytes_free(&dst);
    }

    /* Sizes and counts that agree, and a padding bit that decodes to one more
     * A: a valid archive of the source and one 'A'. */
    {
        bytes a = doc_text_archive(), dst = bytes_new(1481);
        size_t got = 0;
        vx_status st;
        set_case("a stored size and count one higher, the padding decoding the last A");
        /* The count goes from 1474 to 1475 and the size from 1480 to 1481, so the two still agree.
           The extra A takes bit 1492, a padding bit of value 0, and the 3 bits left over are 0 as
           well. */
        set_count(&a, 'A', 1475);
        put_le32(a.p + 1030, 1481);
        st = vx_check(ctx, a.p, a.n);
        CHECK_CODE(st, VX_OK, "vx_check");
        st = vx_unpack(ctx, a.p, a.n, dst.p, dst.n, &got);
        CHECK_CODE(st, VX_OK, "vx_unpack");
        CHECK(got == 1481 && same(dst.p, 1480, source.p, 1480) && dst.p[1480] == 'A',
              "restored %zu bytes, expected the source and one A", got);
        bytes_free(&a);
        bytes_free(&dst);
    }
    vx_free(ctx);
    bytes_free(&source);
}

/* A multi-block archive damaged: the same status, damage and bytes at one
 * and at four threads. */
static void test_damaged_large_archive(void)
{
    /* The index k stands for the same damage in names, damaged, first, first_info and first_code,
       so a new kind needs an entry in each step below. */
    enum { kinds = 3 };
    static const char* const names[kinds] = {"cut in half", "a raised count", "a flipped bit mid-stream"};
    bytes source, archive, damaged[kinds], first[kinds];
    vx_info first_info[kinds];
    int first_code[kinds];
    char arc_path[PATH_MAX], out_path[PATH_MAX];
    size_t written = 0;
    int t, k;
    vx_context* ctx = vx_create();

    if (ctx == NULL) die("vx_create failed");
    random_state = 0xA4093822299F31D0ULL;
    source = mixed(6u << 20);
    archive = bytes_new(vx_pack_bound(source.n));
    set_case("damaged large archive: packing");
    /* The second check runs just when packing has succeeded, so written is not judged after a
       failure. More than 1000 stream bytes are asked for, so that half of the stream still holds
       something to restore. */
    if (!CHECK_CODE(vx_pack(ctx, source.p, source.n, archive.p, archive.n, &written, NULL), VX_OK,
                    "vx_pack") ||
        !CHECK(written > 1034 + 1000, "the source was not coded (%zu bytes)", written)) {
        vx_free(ctx);
        bytes_free(&source);
        bytes_free(&archive);
        return;
    }
    archive.n = written;
    /* Keeps the whole head and half of the stream, so the archive is damaged but not truncated in
       its head. */
    damaged[0] = bytes_copy(archive.p, 1034 + (written - 1034) / 2);
    damaged[1] = bytes_copy(archive.p, written);
    {
        /* Looks for the first symbol that occurs. Raising a count that is already above 0 adds no
           new symbol to the tree. The search ends, because the source is not empty and its coded
           archive has a count above 0. */
        int s = 0;
        while (get_le32(damaged[1].p + 6 + 4 * s) == 0) ++s;
        set_count(&damaged[1], s, get_le32(damaged[1].p + 6 + 4 * s) + 1);
    }
    damaged[2] = bytes_copy(archive.p, written);
    /* Flips a single bit halfway through the stream and leaves the length, the counts and the
       stored size as they were. */
    damaged[2].p[1034 + (written - 1034) / 2] ^= 0x10;
    scratch_path(arc_path, "large-damaged.vxp");
    scratch_path(out_path, "large-damaged-restored");

    for (t = 1; t <= 4; t += 3) {
        vx_set_threads(ctx, t);
        for (k = 0; k < kinds; ++k) {
            /* The source's size is enough for all three kinds, because none of them changes the
               stored size in the head. */
            bytes dst = bytes_new(source.n);
            size_t got = 0;
            vx_info info;
            vx_status st;
            uint64_t restored = 0;
            int in, out;

            set_case("damaged large archive: %s, %d thread%s", names[k], t, t == 1 ? "" : "s");
            st = vx_check(ctx, damaged[k].p, damaged[k].n);
            CHECK_CODE(st, VX_ERROR_DAMAGED, "vx_check");
            st = vx_unpack(ctx, damaged[k].p, damaged[k].n, dst.p, dst.n, &got);
            CHECK_CODE(st, VX_ERROR_DAMAGED, "vx_unpack");
            /* Shortens the buffer to what was restored, so the comparisons below do not read bytes
               that were never written. */
            dst.n = got;
            /* A cut stream has its counts and its first half intact, so its bytes must be a true
               prefix of the source. The other two kinds are not held to the source's bytes. */
            if (k == 0) {
                CHECK(got > 0 && got < source.n, "restored %zu bytes from half a stream", got);
                CHECK(same(dst.p, got, source.p, got),
                      "half a stream restored other bytes than the source's");
            }
            write_file(arc_path, damaged[k].p, damaged[k].n);
            in = open_read(arc_path);
            out = open_new(out_path);
            memset(&info, 0x5A, sizeof info);
            st = vx_unpack_fd(ctx, in, out, &info, &restored);
            close(in);
            close(out);
            CHECK_CODE(st, VX_ERROR_DAMAGED, "vx_unpack_fd");
            if (k == 0) CHECK(info.damage == VX_DAMAGE_STREAM_SHORT, "a cut stream: damage %d", info.damage);
            if (k == 1) CHECK(info.damage == VX_DAMAGE_COUNTS_SUM, "a raised count: damage %d", info.damage);
            {
                bytes back = read_file(out_path);
                CHECK(same(back.p, back.n, dst.p, dst.n),
                      "vx_unpack_fd and vx_unpack restored %zu and %zu bytes", back.n, dst.n);
                bytes_free(&back);
            }
            /* The one-thread run comes first and is kept as the reference. For the flipped bit
               this is the only demand on the kind of damage: it must be the same at four threads. */
            if (t == 1) {
                first[k] = bytes_copy(dst.p, dst.n);
                first_info[k] = info;
                first_code[k] = st.code;
            } else {
                CHECK(st.code == first_code[k], "status %d at 4 threads, %d at 1", st.code, first_code[k]);
                CHECK(info.damage == first_info[k].damage, "damage %d at 4 threads, %d at 1", info.damage,
                      first_info[k].damage);
                CHECK(same(dst.p, dst.n, first[k].p, first[k].n),
                      "%zu bytes restored at 4 threads, %zu at 1 (first difference at %zu)", dst.n,
                      first[k].n, first_difference(&dst, &first[k]));
            }
            bytes_free(&dst);
        }
    }
    for (k = 0; k < kinds; ++k) {
        bytes_free(&damaged[k]);
        bytes_free(&first[k]);
    }
    vx_free(ctx);
    bytes_free(&source);
    bytes_free(&archive);
}

/* ---- inputs that are no archive ---- */

static void test_not_archives(void)
{
    typedef struct not_archive {
        const char* name;
        /* The cut decides the code expected: 1033 bytes lack one byte of the coded head of 1034,
           while 6 bytes are a complete head for a stored archive but not for a coded one. */
        size_t keep;      /* bytes of the doc archive kept, after the changes below */
        /* Holds exactly 6 bytes. Strings such as "VXPK\2\0" spell out the zero that belongs to the
           method. */
        const char* head; /* replaces the first 6 bytes, when not NULL */
        int code;
    } not_archive;
    static const not_archive cases[] = {
        {"no bytes", 0, NULL, VX_ERROR_TRUNCATED},
        {"3 bytes of a signature", 3, NULL, VX_ERROR_TRUNCATED},
        {"5 bytes of a stored head", 5, "VXPK\2\0", VX_ERROR_TRUNCATED},
        {"a coded head's first 6 bytes", 6, NULL, VX_ERROR_TRUNCATED},
        {"a coded archive cut in its counts", 600, NULL, VX_ERROR_TRUNCATED},
        {"a coded archive cut before its size's last byte", 1033, NULL, VX_ERROR_TRUNCATED},
        {"a wrong signature", 1221, "VXPQ\0\0", VX_ERROR_FORMAT},
        {"method 3", 1221, "VXPK\3\0", VX_ERROR_FORMAT},
        {"method 256", 1221, "VXPK\0\1", VX_ERROR_FORMAT},
        {"method 65535", 1221, "VXPK\377\377", VX_ERROR_FORMAT},
        {"a lower-case signature, 6 bytes", 6, "vxpk\2\0", VX_ERROR_FORMAT},
        {"text", 1221, "hello ", VX_ERROR_FORMAT},
    };
    vx_context* ctx = vx_create();
    char arc_path[PATH_MAX], out_path[PATH_MAX];
    size_t i;

    if (ctx == NULL) die("vx_create failed");
    scratch_path(arc_path, "not-an-archive");
    scratch_path(out_path, "not-an-archive-restored");
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const not_archive* c = &cases[i];
        bytes a = doc_text_archive(), dst = bytes_new(2000);
        vx_info info;
        vx_status st;
        size_t got = 0;
        uint64_t restored = 0;
        int in, out;

        set_case("not an archive: %s", c->name);
        /* The head is replaced while the buffer still has its full 1221 bytes, so copying 6 bytes
           fits even for cases that keep fewer. The cut comes after it. */
        if (c->head != NULL) memcpy(a.p, c->head, 6);
        a.n = c->keep;
        st = vx_read_info(a.p, a.n, &info);
        CHECK_CODE(st, c->code, "vx_read_info");
        st = vx_check(ctx, a.p, a.n);
        CHECK_CODE(st, c->code, "vx_check");
        st = vx_unpack(ctx, a.p, a.n, dst.p, dst.n, &got);
        CHECK_CODE(st, c->code, "vx_unpack");

        write_file(arc_path, a.p, a.n);
        in = open_read(arc_path);
        st = vx_check_fd(ctx, in, &info);
        CHECK_CODE(st, c->code, "vx_check_fd");
        close(in);
        in = open_read(arc_path);
        out = open_new(out_path);
        /* A value that the call has to overwrite. Starting from 0, the check below would pass even
           if the call never set it. */
        restored = 12345;
        st = vx_unpack_fd(ctx, in, out, &info, &restored);
        CHECK_CODE(st, c->code, "vx_unpack_fd");
        /* An input that is no archive must be recognised before the first byte goes out, so the
           output stays empty. */
        CHECK(position(out) == 0, "vx_unpack_fd wrote %lld bytes", (long long)position(out));
        CHECK(restored == 0, "vx_unpack_fd says it restored %llu bytes", (unsigned long long)restored);
        close(in);
        close(out);
        bytes_free(&a);
        bytes_free(&dst);
    }
    /* A stored head is all a stored archive has to check. */
    set_case("a stored head with any bytes behind it");
    {
        static const unsigned char stored[] = {'V', 'X', 'P', 'K', 2, 0, 0xFF, 0x00, 0x13};
        CHECK_CODE(vx_check(ctx, stored, sizeof stored), VX_OK, "vx_check");
        CHECK_CODE(vx_check(ctx, stored, 6), VX_OK, "vx_check of the head alone");
    }
    vx_free(ctx);
}

/* ---- failing outputs and inputs ---- */

static void test_failing_descriptors(void)
{
    vx_context* ctx = vx_create();
    /* The smallest source that the table of sources expects to be coded. Its archive has 1035
       bytes, so both directions have little to write and must still report that the write failed. */
    bytes source = one_value(1285, 'A'), archive = lone_leaf_archive(VX_METHOD_NORMAL, 'A', 1285);
    char src_path[PATH_MAX], arc_path[PATH_MAX];
    vx_status st;
    int step;

    if (ctx == NULL) die("vx_create failed");
    scratch_path(src_path, "failing-source");
    scratch_path(arc_path, "failing-source.vxp");
    write_file(src_path, source.p, source.n);
    write_file(arc_path, archive.p, archive.n);

    /* A pipe nobody reads: EPIPE (SIGPIPE is ignored in main). */
    for (step = 0; step < 2; ++step) {
        int ends[2], in;
        set_case("%s into a pipe whose reader is gone", step == 0 ? "vx_pack_fd" : "vx_unpack_fd");
        if (pipe(ends) != 0) die("pipe failed");
        /* Closed before the call, so the first write into the pipe already fails. */
        close(ends[0]);
        in = open_read(step == 0 ? src_path : arc_path);
        st = step == 0 ? vx_pack_fd(ctx, in, ends[1], NULL) : vx_unpack_fd(ctx, in, ends[1], NULL, NULL);
        close(in);
        close(ends[1]);
        CHECK_CODE(st, VX_ERROR_OUTPUT, "the call");
        CHECK(st.sys_errno == EPIPE, "sys_errno %d (%s), expected EPIPE", st.sys_errno,
              strerror(st.sys_errno));
        /* With an errno in the status, the text must be the system's own. The English wording
           holds because the program never calls setlocale and so stays in the C locale. */
        CHECK(strcmp(vx_strerror(st), "Broken pipe") == 0, "vx_strerror says \"%s\"", vx_strerror(st));
    }

    /* What a failed restore leaves in info: the head's facts; a stored
     * archive's sizes and the bytes behind the head are not known (-1),
     * since the archive was not read to its end. */
    {
        bytes small = one_value(100, 's'), stored = stored_archive(&small);
        const bytes* archives[2] = {&stored, &archive};
        /* A coded head gives both sizes: 1285 source bytes, and 1034 + 1 bytes of archive. A
           stored head of 6 bytes names neither. */
        const int64_t original[2] = {-1, 1285}, length[2] = {-1, 1035};
        char path[PATH_MAX];
        int k;
        scratch_path(path, "failing-facts.vxp");
        for (k = 0; k < 2; ++k) {
            int ends[2], in;
            vx_info info;
            set_case("the facts of a %s archive whose restore failed", k == 0 ? "stored" : "coded");
            write_file(path, archives[k]->p, archives[k]->n);
            if (pipe(ends) != 0) die("pipe failed");
            close(ends[0]);
            in = open_read(path);
            memset(&info, 0x5A, sizeof info);
            st = vx_unpack_fd(ctx, in, ends[1], &info, NULL);
            close(in);
            close(ends[1]);
            CHECK_CODE(st, VX_ERROR_OUTPUT, "vx_unpack_fd");
            CHECK(info.method == (k == 0 ? VX_METHOD_STORED : VX_METHOD_NORMAL), "method %d", info.method);
            CHECK(info.original_size == original[k], "original_size %lld, expected %lld",
                  (long long)info.original_size, (long long)original[k]);
            CHECK(info.archive_size == length[k], "archive_size %lld, expected %lld",
                  (long long)info.archive_size, (long long)length[k]);
            CHECK(info.data_bytes == -1, "data_bytes %lld", (long long)info.data_bytes);
            CHECK(info.damage == VX_DAMAGE_NONE, "damage %d", info.damage);
        }
        bytes_free(&small);
        bytes_free(&stored);
    }

    /* A full device: ENOSPC. */
    for (step = 0; step < 2; ++step) {
        int out = open("/dev/full", O_WRONLY), in;
        set_case("%s into /dev/full", step == 0 ? "vx_pack_fd" : "vx_unpack_fd");
        /* Where the device is missing, its two cases are skipped with a note and do not count as
           failures. */
        if (out < 0) {
            fprintf(stderr, "library_test.c: /dev/full cannot be opened here; those cases not run\n");
            break;
        }
        in = open_read(step == 0 ? src_path : arc_path);
        st = step == 0 ? vx_pack_fd(ctx, in, out, NULL) : vx_unpack_fd(ctx, in, out, NULL, NULL);
        close(in);
        close(out);
        CHECK_CODE(st, VX_ERROR_OUTPUT, "the call");
        CHECK(st.sys_errno == ENOSPC, "sys_errno %d (%s), expected ENOSPC", st.sys_errno,
              strerror(st.sys_errno));
    }

    /* A directory read as an archive: the read fails with EISDIR. */
    for (step = 0; step < 2; ++step) {
        /* Opening a directory for reading succeeds, and the error comes with the first read. The
           call must therefore report a failed input and not a refused argument. */
        int in = open(scratch_dir, O_RDONLY), out = -1;
        char out_path[PATH_MAX];
        set_case("%s from a directory", step == 0 ? "vx_check_fd" : "vx_unpack_fd");
        if (in < 0) die("cannot open the scratch directory");
        if (step == 1) {
            scratch_path(out_path, "from-directory");
            out = open_new(out_path);
        }
        st = step == 0 ? vx_check_fd(ctx, in, NULL) : vx_unpack_fd(ctx, in, out, NULL, NULL);
        close(in);
        if (out >= 0) close(out);
        CHECK_CODE(st, VX_ERROR_INPUT, "the call");
        CHECK(st.sys_errno == EISDIR, "sys_errno %d (%s), expected EISDIR", st.sys_errno,
              strerror(st.sys_errno));
    }
    vx_free(ctx);
    bytes_free(&source);
    bytes_free(&archive);
}

/* ---- an output into the input's own file ---- */

/* Stops a call that reads far more than its archive holds: one that reads
 * back what it writes would otherwise never end. */
static int stop_runaway(void* user, uint64_t done, uint64_t total)
{
    int* calls = user;
    (void)done;
    (void)total;
    /* The archive is about 1 MiB, so a call that ends properly stays far below 200 reports. A call
       that reads its own output is stopped here, and the check for VX_ERROR_ARGUMENT then fails
       instead of the test hanging. */
    return ++*calls > 200;
}

/* Restoring into the file the archive is read from reads back the restored
 * bytes: a stored archive is then read without end. The call is refused
 * and the file left as it was, whether it is one descriptor or two. */
static void test_output_into_its_input(void)
{
    static const char* const names[2] = {"one descriptor, O_RDWR | O_APPEND",
                                         "two descriptors, the output O_APPEND"};
    vx_context* ctx = vx_create();
    bytes source, archive;
    char path[PATH_MAX];
    int k;

    if (ctx == NULL) die("vx_create failed");
    random_state = 0x3C6EF372FE94F82BULL;
    source = random_bytes(1u << 20);
    archive = stored_archive(&source);
    scratch_path(path, "own-input");
    for (k = 0; k < 2; ++k) {
        int calls = 0, in, out;
        vx_status st;
        uint64_t restored = 0;
        bytes after;

        set_case("vx_unpack_fd into its input's file: %s", names[k]);
        /* Written anew for both cases, so the second starts from a whole archive even if the first
           call wrote into the file. */
        write_file(path, archive.p, archive.n);
        in = open(path, k == 0 ? O_RDWR | O_APPEND : O_RDONLY);
        /* In the first case both names stand for one descriptor, in the second the same file is
           open twice. O_APPEND puts new bytes behind the archive, where a reader still on its way
           would meet them. */
        out = k == 0 ? in : open(path, O_WRONLY | O_APPEND);
        if (in < 0 || out < 0) die("cannot open the archive");
        vx_set_progress(ctx, stop_runaway, &calls);
        st = vx_unpack_fd(ctx, in, out, NULL, &restored);
        /* calls belongs to this pass of the loop, so the context must not keep its address after
           it. */
        vx_set_progress(ctx, NULL, NULL);
        /* The one shared descriptor must be closed once, not twice. */
        if (out != in) close(out);
        close(in);
        CHECK_CODE(st, VX_ERROR_ARGUMENT, "the call");
        after = read_file(path);
        CHECK(same(after.p, after.n, archive.p, archive.n), "the file has %zu bytes, it had %zu", after.n,
              archive.n);
        bytes_free(&after);
    }
    vx_free(ctx);
    bytes_free(&source);
    bytes_free(&archive);
}

/* ---- a thread setting beyond what runs ---- */

/* A pool runs at most 256 threads: a larger setting is used as that many,
 * and takes no memory for threads that never run. A child process packs
 * 2 MB at a setting of 2^17 and reports how far its peak resident memory
 * grew (in MiB, at most 255); at 256 threads such a call needs a few dozen. */
static void test_huge_thread_setting(void)
{
    pid_t child;
    int status = 0;

    set_case("2 MB packed at a setting of 2^17 threads");
    /* A process of its own keeps the memory of this packing apart from the rest of the test. */
    child = fork();
    if (child < 0) die("fork failed");
    if (child == 0) {
        struct rusage before, after;
        /* Both buffers are allocated before the first reading. The text has been written by then,
           so its pages do not count as growth, while the pages of the archive count once vx_pack
           fills them. */
        bytes source = text(2u << 20), archive = bytes_new(vx_pack_bound(2u << 20));
        vx_context* ctx = vx_create();
        size_t written = 0;
        long grown;
        /* 255 is kept for a failure. _exit leaves without flushing the output buffers copied from
           the parent, whose text would otherwise appear twice. */
        if (ctx == NULL) _exit(255);
        vx_set_threads(ctx, 1 << 17);
        getrusage(RUSAGE_SELF, &before);
        if (vx_pack(ctx, source.p, source.n, archive.p, archive.n, &written, NULL).code != VX_OK) _exit(255);
        getrusage(RUSAGE_SELF, &after);
        /* Linux gives ru_maxrss in KiB, so dividing by 1024 gives MiB. The peak never falls, so
           the difference is what this call added to it. */
        grown = (after.ru_maxrss - before.ru_maxrss) / 1024;
        /* An exit status carries 8 bits: 300 would arrive as 44 and pass. Capping at 254 keeps a
           large growth large and apart from 255. */
        _exit(grown > 254 ? 254 : (int)grown);
    }
    if (waitpid(child, &status, 0) != child) die("waitpid failed");
    /* Without a normal exit, or with 255, the status holds no measurement, so the limit below is
       not applied to it. */
    if (!CHECK(WIFEXITED(status) && WEXITSTATUS(status) != 255, "the child failed (status %d)", status))
        return;
    /* Leaves room above the few dozen MiB expected, while the capped value 254 still fails. */
    CHECK(WEXITSTATUS(status) < 100, "the call's peak resident memory grew by %d MiB", WEXITSTATUS(status));
}

/* ---- arguments ---- */

static void test_arguments(void)
{
    vx_context* ctx = vx_create();
    /* A stored archive: a valid input for every call, so that only the
     * refused argument can make a call fail. */
    unsigned char src[16] = {'V', 'X', 'P', 'K', 2, 0}, dst[64];
    char path[PATH_MAX];
    size_t w = 0;
    vx_info info;
    uint64_t restored = 0;
    int closed, fd;

    if (ctx == NULL) die("vx_create failed");
    scratch_path(path, "arguments");
    write_file(path, src, sizeof src);
    fd = open_read(path);
    /* A descriptor number that was valid and is closed at once. Nothing in this function is opened
       after it, so the number does not come to mean another file before the checks use it. */
    closed = open_read(path);
    close(closed);

    set_case("a null context");
    /* CHECK_CODE names its status three times, so a call written inside it runs three times. Here
       that changes nothing, because a refused call is expected to leave its arguments alone. */
    CHECK_CODE(vx_pack(NULL, src, sizeof src, dst, sizeof dst, &w, NULL), VX_ERROR_ARGUMENT, "vx_pack");
    CHECK_CODE(vx_unpack(NULL, src, sizeof src, dst, sizeof dst, &w), VX_ERROR_ARGUMENT, "vx_unpack");
    CHECK_CODE(vx_check(NULL, src, sizeof src), VX_ERROR_ARGUMENT, "vx_check");
    CHECK_CODE(vx_pack_fd(NULL, fd, STDERR_FILENO, &info), VX_ERROR_ARGUMENT, "vx_pack_fd");
    CHECK_CODE(vx_unpack_fd(NULL, fd, STDERR_FILENO, &info, &restored), VX_ERROR_ARGUMENT, "vx_unpack_fd");
    CHECK_CODE(vx_check_fd(NULL, fd, &info), VX_ERROR_ARGUMENT, "vx_check_fd");

    set_case("null buffers");
    CHECK_CODE(vx_pack(ctx, NULL, sizeof src, dst, sizeof dst, &w, NULL), VX_ERROR_ARGUMENT,
               "vx_pack, no source");
    CHECK_CODE(vx_pack(ctx, src, sizeof src, NULL, sizeof dst, &w, NULL), VX_ERROR_ARGUMENT,
               "vx_pack, no destination");
    CHECK_CODE(vx_unpack(ctx, NULL, 10, dst, sizeof dst, &w), VX_ERROR_ARGUMENT, "vx_unpack, no source");
    CHECK_CODE(vx_check(ctx, NULL, 10), VX_ERROR_ARGUMENT, "vx_check, no source");
    CHECK_CODE(vx_read_info(NULL, 10, &info), VX_ERROR_ARGUMENT, "vx_read_info, no archive");
    /* The six bytes are a complete stored head, so the missing info is the one thing the call can
       object to. */
    CHECK_CODE(vx_read_info("VXPK\2\0", 6, NULL), VX_ERROR_ARGUMENT, "vx_read_info, no info");

    set_case("descriptors -1 and closed");
    CHECK_CODE(vx_pack_fd(ctx, -1, STDERR_FILENO, NULL), VX_ERROR_ARGUMENT, "vx_pack_fd, input -1");
    CHECK_CODE(vx_pack_fd(ctx, fd, -1, NULL), VX_ERROR_ARGUMENT, "vx_pack_fd, output -1");
    CHECK_CODE(vx_pack_fd(ctx, closed, STDERR_FILENO, NULL), VX_ERROR_ARGUMENT, "vx_pack_fd, closed input");
    CHECK_CODE(vx_pack_fd(ctx, fd, closed, NULL), VX_ERROR_ARGUMENT, "vx_pack_fd, closed output");
    /* The input was valid in two of the calls above and the output was not. The position shows
       that the output is refused without the input having been moved. */
    CHECK(position(fd) == 0, "a refused call moved the input");
    CHECK_CODE(vx_unpack_fd(ctx, fd, -1, NULL, NULL), VX_ERROR_ARGUMENT, "vx_unpack_fd, output -1");
    CHECK_CODE(vx_unpack_fd(ctx, fd, closed, NULL, NULL), VX_ERROR_ARGUMENT, "vx_unpack_fd, closed output");
    CHECK_CODE(vx_unpack_fd(ctx, -1, STDERR_FILENO, NULL, NULL), VX_ERROR_ARGUMENT, "vx_unpack_fd, input -1");
    CHECK_CODE(vx_unpack_fd(ctx, closed, STDERR_FILENO, NULL, NULL), VX_ERROR_ARGUMENT,
               "vx_unpack_fd, closed input");
    CHECK_CODE(vx_check_fd(ctx, -1, NULL), VX_ERROR_ARGUMENT, "vx_check_fd, input -1");
    CHECK_CODE(vx_check_fd(ctx, closed, NULL), VX_ERROR_ARGUMENT, "vx_check_fd, closed input");
    CHECK(position(fd) == 0, "a refused call moved the input");
    close(fd);

    /* Freeing a null context must do nothing, as free(NULL) does. The check is that this call
       returns. */
    vx_free(NULL);
    vx_free(ctx);
}

/* ---- texts and version ---- */

static void test_texts(void)
{
    /* One entry for each code from 0 to VX_ERROR_ARGUMENT. A code added above that one is not
       covered until the bound is raised. */
    const char* texts[VX_ERROR_ARGUMENT + 1];
    int i, j;
    set_case("vx_strerror");
    for (i = 0; i <= VX_ERROR_ARGUMENT; ++i) {
        vx_status st;
        st.code = i;
        st.sys_errno = 0;
        /* Keeps the pointer and not a copy, so the comparisons below also need the earlier texts
           to stay as they are when vx_strerror is called again. */
        texts[i] = vx_strerror(st);
        CHECK(texts[i] != NULL && texts[i][0] != '\0', "code %d has no text", i);
        /* The comparisons with later codes would read through this pointer, so a missing text ends
           the test. */
        if (texts[i] == NULL) return;
        for (j = 0; j < i; ++j)
            CHECK(strcmp(texts[i], texts[j]) != 0, "codes %d and %d share the text \"%s\"", j, i, texts[i]);
    }
    {
        vx_status st;
        st.code = VX_ERROR_INPUT;
        /* With an errno set, the text of the errno is expected instead of the text of the code. */
        st.sys_errno = ENOENT;
        CHECK(strcmp(vx_strerror(st), strerror(ENOENT)) == 0, "an errno's text: \"%s\"", vx_strerror(st));
        /* A number that is no code of the library must still give some text, so that a message can
           print it without a test for NULL. */
        st.code = 1000;
        st.sys_errno = 0;
        CHECK(vx_strerror(st) != NULL, "no text for an unknown code");
    }
    set_case("vx_version_number");
    /* A difference means that the test was compiled with the header of another version than the
       library it is linked with. */
    CHECK(vx_version_number() == VX_VERSION_NUMBER, "the library says %u, the header %d", vx_version_number(),
          VX_VERSION_NUMBER);
}

int main(void)
{
    /* Has to come before the tests that use pipes. Writes to a pipe without a reader then fail
       with EPIPE, which feed and test_failing_descriptors rely on, instead of ending the process. */
    signal(SIGPIPE, SIG_IGN);
    /* Comes before the tests, because scratch_path builds on the directory's name from
       test_arguments on. */
    make_scratch_dir();
    test_texts();
    test_arguments();
    test_sources();
    test_output_positions();
    test_progress();
    test_changed_source();
    test_damaged_archives();
    test_damaged_large_archive();
    test_not_archives();
    test_failing_descriptors();
    test_output_into_its_input();
    test_huge_thread_setting();
    remove_scratch_dir();
    printf("library_test: %ld checks, %ld failed\n", checks_run, checks_failed);
    return checks_failed == 0 ? 0 : 1;
}
