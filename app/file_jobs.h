// One FILE of the command line, packed, restored, tested or listed. Each job
// reports its own failures and returns whether it succeeded. Outputs are
// written to a temporary file beside the destination and renamed into place
// only once complete: a failure leaves nothing under the destination's name
// and no temporary file.
#pragma once

#include <cstdint>
#include <string>

#include "app/command_line.h"
#include "vexlan.h"

bool PackFile(const Settings& settings, const std::string& file);
bool UnpackFile(const Settings& settings, const std::string& file);
bool TestFile(const Settings& settings, const std::string& file);
bool ListFile(const Settings& settings, const std::string& file);

// The header line of -l, on standard output; false (reported) when it cannot
// be written.
bool WriteListHead();

// What is wrong with a damaged coded archive, in words, from the facts the
// library gave with VX_ERROR_DAMAGED.
std::string DamageText(const vx_info& facts);

// One line of -l: method, archive size, original size, ratio and name.
std::string ListLine(const char* method, int64_t archiveSize, int64_t originalSize, const std::string& name);

// The ratio as the packer reports it, 100 - 100 x archive / original with two
// decimals and "%"; "-" for an empty (or impossible) original.
std::string RateText(int64_t archiveSize, int64_t originalSize);
