// The reason a message gives for a failure: the system's own words where
// there is an errno, the engine's runtime codes in words otherwise.
#pragma once

#include <string>

// The system's text for an errno value.
std::string SystemReason(int errnoValue);

// The reason for a failed engine step with runtime code, given the errno that
// was left behind by the failing call (0 when none): that errno's text when
// it is the one the code came from, else the code's own words.
std::string ReasonOf(int code, int errnoValue);
