#include "app/reasons.h"

#include <cerrno>
#include <cstring>

#include "archive/engine.h"
#include "platform/error_codes.h"

std::string SystemReason(int errnoValue)
{
    return std::strerror(errnoValue);
}

std::string ReasonOf(int code, int errnoValue)
{
    // The errno is the cause only when it maps to this very code: errno may
    // also be left over from an earlier call that failed harmlessly.
    if (errnoValue != 0 && code != ErrorShortRead &&
        (RuntimeCodeOf(errnoValue, IoKind::Reads) == code ||
         RuntimeCodeOf(errnoValue, IoKind::Changes) == code)) {
        return SystemReason(errnoValue);
    }
    switch (code) {
    case ErrorShortRead: return "archive is cut short";
    case ErrorShortWrite: return "short write (disk full or file too large)";
    case ErrorSourceChanged: return "file changed while it was being packed";
    case ErrorNodeAllocation: return SystemReason(ENOMEM);
    case 2: return SystemReason(ENOENT);
    case 3: return SystemReason(ENOTDIR);
    case 4: return SystemReason(EMFILE);
    case 5: return SystemReason(EACCES);
    case 6: return SystemReason(EBADF);
    case 150: return SystemReason(EROFS);
    case 160:
    case 161: return SystemReason(EIO);
    default: return "system error (runtime error " + std::to_string(code) + ")";
    }
}
