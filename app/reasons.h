// The reason a message gives for a failure: the system's own words where
// there is an errno, the library's statuses in words otherwise.
#pragma once

#include <string>

#include "vexlan.h"

// The system's text for an errno value.
std::string SystemReason(int errnoValue);

// The reason for a failed library call: the system's words for the errno
// the failing thread saw, else the status's own.
std::string ReasonOf(const vx_status& status);
