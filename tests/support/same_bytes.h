// A test assertion for file contents. Inline: the library itself does not
// need GoogleTest, only the tests that include this.
#pragma once

#include <gtest/gtest.h>

#include <string>

// Equal, or where the bytes first differ and both sizes.
inline ::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                         << " were expected, first difference at offset " << at;
}
