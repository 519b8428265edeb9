/* libvexlan: packs one file into a one-file archive with a static Huffman
 * code over one of two byte models, or stores it, and restores it.
 *
 * The archive format is described in docs/format.md; this header is the
 * contract of the library (docs/api.md has the same in prose).
 *
 * - Every call takes its state from a context that the caller creates and
 *   frees. The library has no global state: two threads may use two
 *   contexts at once; one context serves one call at a time.
 * - The library never exits, prints, or touches signal dispositions. Worker
 *   threads it starts block every signal.
 * - Outputs are streams: a descriptor is written with write(2) and
 *   writev(2) only, from its current position. The library never seeks,
 *   cuts or lengthens an output descriptor, so one opened with O_APPEND is
 *   appended to and a failed call leaves it as far as it was written; what
 *   to do with it then is the caller's decision.
 * - Archive bytes are untrusted: any input gives a status, never a crash.
 * - Results are the same bytes at every thread count.
 *
 * C99 and C++. Link with -lvexlan (pkg-config vexlan).
 */
#ifndef VEXLAN_H
#define VEXLAN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) && defined(VX_BUILDING_LIBRARY)
#define VX_API __attribute__((visibility("default")))
#else
#define VX_API
#endif

#define VX_VERSION_MAJOR 1
#define VX_VERSION_MINOR 1
#define VX_VERSION_PATCH 0
#define VX_VERSION_NUMBER (VX_VERSION_MAJOR * 10000 + VX_VERSION_MINOR * 100 + VX_VERSION_PATCH)

/* The library's version number, VX_VERSION_NUMBER of the build it comes from. */
VX_API unsigned vx_version_number(void);

/* ---- statuses ---- */

/* What failed. */
typedef enum vx_code {
    VX_OK = 0,
    VX_ERROR_INPUT = 1,      /* reading the input failed (sys_errno says why) */
    VX_ERROR_OUTPUT = 2,     /* writing the output failed (sys_errno says why) */
    VX_ERROR_MEMORY = 3,     /* memory ran out */
    VX_ERROR_FORMAT = 4,     /* not an archive: wrong signature or method word */
    VX_ERROR_TRUNCATED = 5,  /* an archive shorter than its head (6 bytes, coded 1034) */
    VX_ERROR_DAMAGED = 6,    /* a coded archive that does not hold together (vx_check) */
    VX_ERROR_CHANGED = 7,    /* the source changed while it was packed */
    VX_ERROR_STOPPED = 8,    /* the progress callback asked to stop */
    VX_ERROR_UNSEEKABLE = 9, /* packing needs an input it can read twice: spool it */
    VX_ERROR_DST_SIZE = 10,  /* the destination buffer is too small */
    VX_ERROR_ARGUMENT = 11   /* a null pointer or a closed descriptor where one is needed, or an
                                output into the file the input is (vx_unpack_fd) */
} vx_code;

/* A call's result: code VX_OK, or what failed and the errno that the
 * failing thread saw (0 when no system call failed). A write that stores
 * nothing more without an errno reports ENOSPC. */
typedef struct vx_status {
    int code;
    int sys_errno;
} vx_status;

/* Text for a status: the system's reason for sys_errno when there is one,
 * otherwise the code's. Static storage; thread-safe. */
VX_API const char* vx_strerror(vx_status status);

/* ---- contexts ---- */

typedef struct vx_context vx_context;

/* Creates a context with the defaults: threads 0, no progress callback.
 * NULL when memory runs out. A context holds its buffers and its worker
 * threads between calls; vx_free releases them (and joins the threads). */
VX_API vx_context* vx_create(void);
VX_API void vx_free(vx_context* context); /* NULL does nothing */

/* At most threads threads in all, the calling one included, and never
 * more than 256; 0, the default: as many as the process's CPU affinity
 * allows. Inputs below about 1 MB use one. When memory or the system
 * refuses threads, fewer are used. */
VX_API void vx_set_threads(vx_context* context, int threads);

/* Called on the calling thread after every large block (about a megabyte a
 * thread) with the input bytes consumed and the input's total (0 when not
 * known). A nonzero return stops the call with VX_ERROR_STOPPED. NULL: none. */
typedef int (*vx_progress_fn)(void* user, uint64_t done, uint64_t total);
VX_API void vx_set_progress(vx_context* context, vx_progress_fn progress, void* user);

/* ---- archive facts ---- */

typedef enum vx_method {
    VX_METHOD_NORMAL = 0,    /* a code over the byte values */
    VX_METHOD_VARIATION = 1, /* a code over (previous byte - byte) mod 256 */
    VX_METHOD_STORED = 2     /* the bytes unchanged behind a 6-byte head */
} vx_method;

/* Which check a coded archive failed (vx_check, vx_unpack). */
typedef enum vx_damage {
    VX_DAMAGE_NONE = 0,
    VX_DAMAGE_COUNTS_SUM = 1,   /* its counts do not add up to its stored size (counts_sum) */
    VX_DAMAGE_STREAM_SHORT = 2, /* its stream ends before the stored size is restored */
    VX_DAMAGE_COUNTS = 3,       /* its stream does not decode to its counts */
    VX_DAMAGE_LENGTH = 4,       /* its stream is data_bytes long, not archive_size - head_size */
    VX_DAMAGE_PADDING = 5       /* its last byte's padding bits are not zero */
} vx_damage;

typedef struct vx_info {
    int method;            /* vx_method */
    int64_t head_size;     /* 6 stored, 1034 coded */
    int64_t original_size; /* coded: the stored size; stored: the bytes behind the head once read, else -1 */
    int64_t archive_size;  /* coded: the exact length its codes give; stored: the length once read, else -1 */
    /* Filled by the calls that read the whole archive, once they have read
     * its head; data_bytes and a stored archive's sizes only when the call
     * read it to its end (VX_OK, VX_ERROR_DAMAGED), else -1: */
    int64_t data_bytes; /* archive bytes behind the head */
    int damage;         /* vx_damage */
    int64_t counts_sum; /* coded: the sum of its counts */
} vx_info;

/* Reads the facts of an archive from its first n bytes: 6 suffice for a
 * stored one, a coded one needs 1034. VX_ERROR_FORMAT when it is not an
 * archive, VX_ERROR_TRUNCATED when n is too short to tell. No context: it
 * allocates about 12 KB for the code tree and frees it. Thread-safe. */
VX_API vx_status vx_read_info(const void* archive, size_t n, vx_info* info);

/* ---- in memory ---- */

/* The largest archive vx_pack writes for a source of n bytes: a source that
 * no code shrinks is stored behind a 6-byte head. */
VX_API size_t vx_pack_bound(size_t n);

/* Packs src[0..n) into dst (capacity bytes; vx_pack_bound(n) always
 * suffice). *written (may be NULL) receives the archive's length, or the
 * bytes written before a failure; info (may be NULL) its facts. Sources of 2^31 bytes or more are stored. */
VX_API vx_status vx_pack(vx_context* context, const void* src, size_t n, void* dst, size_t capacity,
                         size_t* written, vx_info* info);

/* Restores the archive src[0..n) into dst. vx_read_info tells the size a
 * coded archive restores to; a stored one restores to n - 6 bytes.
 * *written (may be NULL) receives the bytes restored. A coded archive that does not hold
 * together (as vx_check judges it) gives VX_ERROR_DAMAGED, with the bytes
 * its stream decodes to, up to the damage or the stored size, in dst. */
VX_API vx_status vx_unpack(vx_context* context, const void* src, size_t n, void* dst, size_t capacity,
                           size_t* written);

/* Checks an archive without restoring it: the head is an archive's; for a
 * coded one, its counts add up to its stored size, its stream decodes to
 * exactly that many symbols with exactly those counts, the stream has the
 * length its codes give and its padding bits are zero. A stored archive has
 * only its head to check. VX_OK or VX_ERROR_DAMAGED (FORMAT, TRUNCATED). */
VX_API vx_status vx_check(vx_context* context, const void* src, size_t n);

/* ---- on file descriptors ---- */

/* Packs input_fd, from its current position to its end, into output_fd.
 * The input must be seekable (a regular file or a block device), since it
 * is read twice, with pread, and its position is left as it was;
 * otherwise VX_ERROR_UNSEEKABLE and nothing is written. A source that
 * changes while it is packed (its size, its bytes) gives VX_ERROR_CHANGED;
 * the output then holds an incomplete archive that the caller discards. */
VX_API vx_status vx_pack_fd(vx_context* context, int input_fd, int output_fd, vx_info* info);

/* Restores the archive that input_fd holds from its current position into
 * output_fd. A seekable input is read with pread and its position left as
 * it was; any other is read to its end. *restored (may be NULL) receives the
 * bytes written. Checks as vx_check does, and gives VX_ERROR_DAMAGED when
 * the archive does not hold together, after writing what its stream decodes
 * to, up to the damage or the stored size. An output into the file that a
 * seekable input is (the same descriptor or another one on that file) is
 * refused with VX_ERROR_ARGUMENT before anything is read: the call would
 * read back what it writes. */
VX_API vx_status vx_unpack_fd(vx_context* context, int input_fd, int output_fd, vx_info* info,
                              uint64_t* restored);

/* vx_check on the archive that input_fd holds from its current position. */
VX_API vx_status vx_check_fd(vx_context* context, int input_fd, vx_info* info);

#ifdef __cplusplus
}
#endif

#endif /* VEXLAN_H */
