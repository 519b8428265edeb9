/*
 * Folds errno values into runtime codes with one switch, where kind matters for EIO alone.
 */
#include "platform/error_codes.h"

#include <cerrno>

#include "platform/fatal.h"

int RuntimeCodeOf(int errnoValue, IoKind kind)
{
    switch (errnoValue) {
    case ENOENT: return 2;
    case ENOTDIR:
    case ENAMETOOLONG: return 3;
    case EMFILE:
    case ENFILE: return 4;
    case EACCES:
    case EPERM:
    case EISDIR: return 5;
    case EBADF: return 6;
    case ENOSPC:
    case EFBIG:
    case EDQUOT: return ErrorShortWrite;
    case EROFS: return 150;
    case EIO: return kind == IoKind::Changes ? 160 : 161;
    // An errnoValue of 0 also gives 162, so callers must test for success first.
    default: return 162;
    }
}
