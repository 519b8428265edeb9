// Fuzz target: the library's in-memory calls on arbitrary archive bytes.
//
// The input goes to vx_read_info, vx_check and vx_unpack through the public
// header, with one context kept across inputs. Checks:
// - every call gives one of the statuses it may give, never a crash;
// - a head vx_read_info rejects (FORMAT, TRUNCATED) is rejected alike by
//   vx_check and vx_unpack, which restores nothing;
// - vx_unpack judges as vx_check does: the same status, so its VX_OK implies
//   vx_check's; a stored archive is always VX_OK;
// - VX_OK restores exactly the size the head gives (a stored archive's
//   bytes behind its 6-byte head, unchanged); VX_ERROR_DAMAGED at most that;
// - a buffer one byte short of a restore that succeeded gives
//   VX_ERROR_DST_SIZE;
// - a coded archive that vx_check accepts has the length vx_read_info works
//   out from its counts.
// A stored size above 1 MiB is taken modulo 2^20 + 1 first: a lone-leaf
// archive restores every byte it claims, and gigabytes per input would stall
// the fuzzer without reaching new code.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vexlan.h"

namespace {

constexpr int64_t sizeCap = int64_t{1} << 20;

void Require(bool condition, const char* what)
{
    if (condition) return;
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
}

bool OneOf(int code, std::initializer_list<int> codes)
{
    for (int c : codes)
        if (code == c) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static vx_context* context = vx_create();
    Require(context != nullptr, "vx_create gives a context");

    // Never a null pointer, not even for no bytes: a null archive is a refused argument.
    std::vector<uint8_t> archive;
    archive.reserve(size + 1);
    archive.assign(data, data + size);
    bool coded = size >= 6 && std::memcmp(data, "VXPK", 4) == 0 && data[5] == 0 && data[4] <= 1;
    if (coded && size >= 1034) {
        uint32_t u = archive[1030] | archive[1031] << 8 | archive[1032] << 16 | uint32_t{archive[1033]} << 24;
        int64_t stored = static_cast<int32_t>(u);
        if (stored > sizeCap) {
            stored %= sizeCap + 1;
            for (int i = 0; i < 4; ++i) archive[1030 + i] = static_cast<uint8_t>(stored >> (8 * i));
        }
    }

    vx_info info;
    const vx_status head = vx_read_info(archive.data(), archive.size(), &info);
    Require(OneOf(head.code, {VX_OK, VX_ERROR_FORMAT, VX_ERROR_TRUNCATED}),
            "vx_read_info gives a head's status");
    Require(head.sys_errno == 0, "vx_read_info makes no system call that fails");

    const vx_status check = vx_check(context, archive.data(), archive.size());
    Require(
        OneOf(check.code, {VX_OK, VX_ERROR_DAMAGED, VX_ERROR_FORMAT, VX_ERROR_TRUNCATED, VX_ERROR_MEMORY}),
        "vx_check gives a status it may give");

    // The restored size: a coded head's stored size (none when negative), or
    // what lies behind a stored head; some room when the head is refused.
    int64_t expected = 16;
    if (head.code == VX_OK) {
        Require(info.method == VX_METHOD_NORMAL || info.method == VX_METHOD_VARIATION ||
                    info.method == VX_METHOD_STORED,
                "vx_read_info gives a method");
        if (info.method == VX_METHOD_STORED) {
            Require(info.head_size == 6, "a stored head has 6 bytes");
            expected = static_cast<int64_t>(size) - 6;
        } else {
            Require(coded && info.head_size == 1034, "a coded head has 1034 bytes");
            expected = info.original_size > 0 ? info.original_size : 0;
        }
    }
    std::vector<uint8_t> restored(static_cast<size_t>(expected) + 1);
    size_t written = 0;
    const vx_status unpack = vx_unpack(context, archive.data(), archive.size(), restored.data(),
                                       static_cast<size_t>(expected), &written);
    Require(unpack.code == check.code, "vx_unpack judges the archive as vx_check does");

    if (head.code != VX_OK) {
        Require(check.code == head.code, "vx_check rejects a head as vx_read_info does");
        Require(written == 0, "a rejected head restores nothing");
    } else if (info.method == VX_METHOD_STORED) {
        Require(check.code == VX_OK, "a stored archive has only its head to check");
        Require(written == size - 6 && std::memcmp(restored.data(), archive.data() + 6, written) == 0,
                "a stored archive restores the bytes behind its head");
    } else if (unpack.code == VX_OK) {
        Require(static_cast<int64_t>(written) == expected, "VX_OK restores the stored size");
        Require(info.archive_size == static_cast<int64_t>(size),
                "an archive that holds together has its length");
    } else if (unpack.code == VX_ERROR_DAMAGED) {
        Require(static_cast<int64_t>(written) <= expected,
                "a damaged archive restores at most its stored size");
    }

    if (unpack.code == VX_OK && expected > 0) {
        const vx_status shortBuffer = vx_unpack(context, archive.data(), archive.size(), restored.data(),
                                                static_cast<size_t>(expected) - 1, &written);
        Require(shortBuffer.code == VX_ERROR_DST_SIZE, "one byte too few gives VX_ERROR_DST_SIZE");
    }
    return 0;
}
