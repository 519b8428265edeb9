// A fingerprint of a chunk of source bytes, taken when the source is
// measured and again when it is coded: a change between the two passes that
// keeps the byte counts (two bytes swapped, say) still shows. It guards
// against a file rewritten while it is packed, not against an adversary, and
// is never stored: the two passes of one process compare it.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC32C of four stripes of the chunk, in interleaved chains, with the
// processor's instruction where it has one, mixed into 64 bits.
uint64_t Fingerprint(const uint8_t* bytes, size_t n);

// The same CRC computed bit by bit: the definition the fast form is tested
// against, and the form on processors without the instruction.
uint64_t FingerprintPlain(const uint8_t* bytes, size_t n);
