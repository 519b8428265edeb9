// A fingerprint of a chunk of source bytes, taken when the source is
// measured and again when it is coded: a change between the two passes that
// keeps the byte counts (two bytes swapped, say) still shows. It guards
// against a file rewritten while it is packed, not against an adversary.
#pragma once

#include <cstddef>
#include <cstdint>

// A position-weighted sum over 8-byte words in four lanes: every word moves
// it, and so does every word's position, so swaps show.
uint64_t Fingerprint(const uint8_t* bytes, size_t n);
