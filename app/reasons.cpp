/*
 * Returns each text as a string of its own, unaffected by later strerror calls.
 */
#include "app/reasons.h"

#include <cstring>

std::string SystemReason(int errnoValue)
{
    return std::strerror(errnoValue);
}

std::string ReasonOf(const vx_status& status)
{
    return vx_strerror(status);
}
