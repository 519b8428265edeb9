// One FILE of the command line, packed, restored, tested or listed. Each job
// reports its own failures and returns whether it succeeded. Outputs are
// written to a temporary file beside the destination and renamed into place
// only once complete: a failure leaves nothing under the destination's name
// and no temporary file.
#pragma once

#include <cstdint>
#include <string>

#include "app/command_line.h"
#include "archive/engine.h"

bool PackFile(const Settings& settings, const std::string& file);
bool UnpackFile(const Settings& settings, const std::string& file);
bool TestFile(const Settings& settings, const std::string& file);
bool ListFile(const Settings& settings, const std::string& file);

// The header line of -l, on standard output; false (reported) when it cannot
// be written.
bool WriteListHead();

// What is wrong with a coded archive, judged against its own counts, or an
// empty text when it holds together: the counts add up to the stored size,
// the stream decodes to exactly that many symbols, which have the stored
// counts, the stream is bits div 8 + 1 bytes long (bits: the codes' total
// for the counts), and the last byte's padding bits are zero (lastByte -1:
// not known, not checked).
std::string CodedArchiveProblem(const ArchiveHeader& head, const RestoreResult& result,
                                const CountTable& recount, int64_t bits, int lastByte);

// One line of -l: method, archive size, original size, ratio and name.
std::string ListLine(const char* method, int64_t archiveSize, int64_t originalSize, const std::string& name);

// The ratio as the packer reports it, 100 - 100 x archive / original with two
// decimals and "%"; "-" for an empty (or impossible) original.
std::string RateText(int64_t archiveSize, int64_t originalSize);
