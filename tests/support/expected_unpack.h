// What unpacking an archive must give, worked out from the archive's bytes
// alone: its head read here, the code tree built again from its counts, and
// the stream decoded by a plain walk of that tree, bit 7 of each byte first.
// The damage test and the unpack fuzz target compare the unpacker with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum UnpackOutcome {
    FatalShortRead, // the head (6 bytes, or 1034 for a coded method) is cut short: code 100
    Rejected,       // signature or method unknown: "iz not a valid archive"
    Restored,       // a destination is written
};

struct ExpectedUnpack {
    UnpackOutcome outcome = Restored;
    // The destination's bytes before its zero fill: the stored bytes, or at
    // most sourceSize decoded ones (none without a positive count).
    std::vector<uint8_t> decoded;
    // The destination's length: the stored bytes' count, or sourceSize (0
    // when negative or without a positive count); zeros follow decoded.
    int64_t length = 0;
    // The damage line: the stream gave fewer than sourceSize symbols, or
    // sourceSize is negative.
    bool damaged = false;
    // Empty, or what is wrong with the tree or with its codes (AssignCodes):
    // a node with one child, or a code of 64 bits or fewer that is not its
    // leaf's path.
    std::string problem;
};

// archive is untrusted. Builds trees and fills codeTable; releases every code
// tree (ReleaseTrees) before it returns.
ExpectedUnpack ExpectUnpack(const uint8_t* archive, size_t n);
