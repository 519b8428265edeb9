/*
 * Computes a percentage from two byte counts and writes it with two decimals, rounding in decimal
 * text instead of binary. FormatRate hands its value to FormatTwoDecimals, which prints 18 digits,
 * cuts them at the hundredths, carries by hand and puts the point back.
 */
#include "archive/rate.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void FormatTwoDecimals(long double value, char* out)
{
    // The sign bit also catches -0.0, which a test for below zero would miss.
    bool negative = std::signbit(value);
    // 18 significant digits, rounded to nearest: "d.ddddddddddddddddde+XX".
    char scientific[48];
    std::snprintf(scientific, sizeof scientific, "%.17Le", std::fabs(value));
    char digits[18];
    int count = 0;
    const char* p = scientific;
    for (; *p != '\0' && *p != 'e'; ++p) {
        if (*p >= '0' && *p <= '9') digits[count++] = *p;
    }
    int exponent = (*p == 'e') ? std::atoi(p + 1) : 0;

    // Hundredths: the first (exponent + 3) digits of the string, then rounded
    // by the next digit, halves away from zero.
    int keep = exponent + 3;
    char kept[40];
    int keptCount = 0;
    // Below 0.01 keep is zero or less and nothing is kept: 0.00512 has exponent -3, so keep is 0,
    // and its first digit 5 then rounds up to give 0.01.
    for (int i = 0; i < keep; ++i) kept[keptCount++] = i < count ? digits[i] : '0';
    bool roundUp = keep >= 0 && keep < count && digits[keep] >= '5';
    if (roundUp) {
        int i = keptCount - 1;
        while (i >= 0 && kept[i] == '9') kept[i--] = '0';
        if (i >= 0) {
            ++kept[i];
        } else {
            // The carry ran off the front: 99.996 keeps 9999, which turns to 0000 and then 10000,
            // written as 100.00.
            std::memmove(kept + 1, kept, static_cast<size_t>(keptCount));
            kept[0] = '1';
            ++keptCount;
        }
    }
    // At least one digit before the point: pad to "0.0d" shape.
    char padded[48];
    int padding = keptCount < 3 ? 3 - keptCount : 0;
    std::memset(padded, '0', static_cast<size_t>(padding));
    std::memcpy(padded + padding, kept, static_cast<size_t>(keptCount));
    int total = padding + keptCount;

    size_t n = 0;
    if (negative) out[n++] = '-';
    std::memcpy(out + n, padded, static_cast<size_t>(total - 2));
    n += static_cast<size_t>(total - 2);
    out[n++] = '.';
    out[n++] = padded[total - 2];
    out[n++] = padded[total - 1];
    out[n] = '\0';
}

void FormatRate(int64_t d, int64_t s, char* out)
{
    // Multiplying in long double keeps 100 * d from overflowing int64_t. A destination larger than
    // its source gives a negative rate: d = 150, s = 100 gives -50.
    long double rate = 100.0L - (100.0L * static_cast<long double>(d)) / static_cast<long double>(s);
    FormatTwoDecimals(rate, out);
}
