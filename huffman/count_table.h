// The table of symbol counts: 256 signed 32-bit counts indexed by symbol.
// It is written into coded archives unchanged and is the only description of
// the code that an archive carries.
#pragma once

#include <array>
#include <cstdint>

using CountTable = std::array<int32_t, 256>;
