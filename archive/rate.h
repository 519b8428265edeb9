// The packer's compression rate, R = 100 - (100 * d) / s, in 80-bit extended
// precision, written with exactly two decimals.
#pragma once

#include <cstdint>

// Writes the rate of a destination of d bytes from a source of s > 0 bytes
// into out (at least 48 bytes) as fixed-point text: R is taken to 18
// significant decimal digits rounded to nearest, and that digit string is
// rounded at the second decimal with halves away from zero. A negative R keeps
// its minus sign even when it rounds to zero ("-0.00").
void FormatRate(int64_t d, int64_t s, char* out);

// The same formatting for any value; exposed for tests.
void FormatTwoDecimals(long double value, char* out);
