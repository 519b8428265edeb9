/* Packs a generated text with libvexlan and restores it, first in memory,
 * then over file descriptors on files in $TMPDIR (else /tmp), and checks
 * that both give back the text. Prints the sizes; exits 0 on success, 1
 * with the library's reason on failure.
 *
 *   cc -std=c99 pack_and_restore.c $(pkg-config --cflags --libs vexlan)
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vexlan.h>

static const char* const program = "pack_and_restore";

static int failed(const char* call, vx_status status)
{
    fprintf(stderr, "%s: %s: %s\n", program, call, vx_strerror(status));
    return 1;
}

static int failed_system(const char* call, const char* path)
{
    fprintf(stderr, "%s: %s %s: %s\n", program, call, path, strerror(errno));
    return 1;
}

/* A text of n bytes that a code over byte values shrinks: numbered lines. */
static void fill_text(unsigned char* text, size_t n)
{
    size_t at = 0;
    unsigned line = 0;
    while (at < n) {
        char buffer[80];
        int length = snprintf(buffer, sizeof buffer, "line %u of the text that the example packs\n", line++);
        size_t take = (size_t)length < n - at ? (size_t)length : n - at;
        memcpy(text + at, buffer, take);
        at += take;
    }
}

static const char* method_name(int method)
{
    switch (method) {
    case VX_METHOD_NORMAL: return "normal";
    case VX_METHOD_VARIATION: return "variation";
    case VX_METHOD_STORED: return "stored";
    default: return "unknown";
    }
}

/* A new empty file in dir from the template name; its descriptor, or -1. */
static int scratch_file(const char* dir, const char* name, char* path, size_t size)
{
    if ((size_t)snprintf(path, size, "%s/%s.XXXXXX", dir, name) >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return mkstemp(path);
}

/* Reads all of fd from its start into buffer[0..capacity); the bytes read,
 * or -1 when reading fails or the file holds more than capacity bytes. */
/* Closes and removes a scratch file, if it was made. */
static void discard(int fd, const char* path)
{
    if (fd < 0) return;
    close(fd);
    unlink(path);
}

static long read_whole(int fd, unsigned char* buffer, size_t capacity)
{
    size_t done = 0;
    if (lseek(fd, 0, SEEK_SET) != 0) return -1;
    for (;;) {
        unsigned char extra;
        ssize_t got = done < capacity ? read(fd, buffer + done, capacity - done) : read(fd, &extra, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) return (long)done;
        if (done == capacity) {
            errno = EFBIG;
            return -1;
        }
        done += (size_t)got;
    }
}

static int write_whole(int fd, const unsigned char* bytes, size_t n)
{
    while (n > 0) {
        ssize_t put = write(fd, bytes, n);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return -1;
        bytes += put;
        n -= (size_t)put;
    }
    return 0;
}

/* Packs and restores text in memory, the restore buffer sized from the
 * archive's head. */
static int in_memory(vx_context* context, const unsigned char* text, size_t n)
{
    size_t bound = vx_pack_bound(n);
    unsigned char* archive = malloc(bound);
    unsigned char* restored = NULL;
    size_t archive_size = 0;
    size_t restored_size = 0;
    size_t capacity;
    vx_info info;
    vx_status status;
    int result = 1;

    if (archive == NULL) goto out_of_memory;
    status = vx_pack(context, text, n, archive, bound, &archive_size, NULL);
    if (status.code != VX_OK) {
        result = failed("vx_pack", status);
        goto done;
    }
    status = vx_read_info(archive, archive_size, &info);
    if (status.code != VX_OK) {
        result = failed("vx_read_info", status);
        goto done;
    }
    /* A coded archive's head holds the size it restores to; a stored one
     * restores to what follows its head. */
    capacity =
        info.method == VX_METHOD_STORED ? archive_size - (size_t)info.head_size : (size_t)info.original_size;
    restored = malloc(capacity > 0 ? capacity : 1);
    if (restored == NULL) goto out_of_memory;
    status = vx_unpack(context, archive, archive_size, restored, capacity, &restored_size);
    if (status.code != VX_OK) {
        result = failed("vx_unpack", status);
        goto done;
    }
    if (restored_size != n || memcmp(restored, text, n) != 0) {
        fprintf(stderr, "%s: the bytes restored in memory differ from the text\n", program);
        goto done;
    }
    printf("in memory: %zu bytes packed into %zu (%s, head %lld), restored %zu\n", n, archive_size,
           method_name(info.method), (long long)info.head_size, restored_size);
    result = 0;
    goto done;
out_of_memory:
    fprintf(stderr, "%s: out of memory\n", program);
done:
    free(archive);
    free(restored);
    return result;
}

/* Packs and restores text through files in dir. */
static int on_descriptors(vx_context* context, const char* dir, const unsigned char* text, size_t n)
{
    char source_path[4096], archive_path[4096], restored_path[4096];
    int source = scratch_file(dir, "vexlan-source", source_path, sizeof source_path);
    int archive = source < 0 ? -1 : scratch_file(dir, "vexlan-archive", archive_path, sizeof archive_path);
    int restored =
        archive < 0 ? -1 : scratch_file(dir, "vexlan-restored", restored_path, sizeof restored_path);
    unsigned char* back = NULL;
    uint64_t restored_size = 0;
    off_t archive_size;
    long got;
    vx_info info;
    vx_status status;
    int result = 1;

    if (source < 0 || archive < 0 || restored < 0) {
        result = failed_system("creating a file in", dir);
        goto done;
    }
    if (write_whole(source, text, n) != 0 || lseek(source, 0, SEEK_SET) != 0) {
        result = failed_system("writing", source_path);
        goto done;
    }
    status = vx_pack_fd(context, source, archive, &info);
    if (status.code != VX_OK) {
        result = failed("vx_pack_fd", status);
        goto done;
    }
    archive_size = lseek(archive, 0, SEEK_CUR);
    if (archive_size < 0 || lseek(archive, 0, SEEK_SET) != 0) {
        result = failed_system("rewinding", archive_path);
        goto done;
    }
    status = vx_check_fd(context, archive, &info);
    if (status.code != VX_OK) {
        result = failed("vx_check_fd", status);
        goto done;
    }
    status = vx_unpack_fd(context, archive, restored, &info, &restored_size);
    if (status.code != VX_OK) {
        result = failed("vx_unpack_fd", status);
        goto done;
    }
    back = malloc(n);
    if (back == NULL) {
        fprintf(stderr, "%s: out of memory\n", program);
        goto done;
    }
    got = read_whole(restored, back, n);
    if (got < 0) {
        result = failed_system("reading", restored_path);
        goto done;
    }
    if ((size_t)got != n || restored_size != n || memcmp(back, text, n) != 0) {
        fprintf(stderr, "%s: the file restored from %s differs from %s\n", program, archive_path,
                source_path);
        goto done;
    }
    printf("on descriptors: %zu bytes packed into %lld (%s), restored %llu\n", n, (long long)archive_size,
           method_name(info.method), (unsigned long long)restored_size);
    result = 0;
done:
    free(back);
    discard(source, source_path);
    discard(archive, archive_path);
    discard(restored, restored_path);
    return result;
}

int main(void)
{
    const size_t n = 3u << 20; /* a few large blocks, so threads take part */
    const char* dir = getenv("TMPDIR");
    unsigned char* text = malloc(n);
    vx_context* context = vx_create();
    int result = 1;

    if (dir == NULL || dir[0] == '\0') dir = "/tmp";
    if (text == NULL || context == NULL) {
        fprintf(stderr, "%s: out of memory\n", program);
    } else {
        printf("libvexlan %u (built against %d)\n", vx_version_number(), VX_VERSION_NUMBER);
        fill_text(text, n);
        result = in_memory(context, text, n);
        if (result == 0) result = on_descriptors(context, dir, text, n);
    }
    vx_free(context);
    free(text);
    return result;
}
