// The checks of a coded archive once its stream has been decoded: what -t
// and a restore hold it to, since the format has no checksum.
#pragma once

#include <cstdint>

#include "archive/archive_header.h"
#include "archive/engine.h"

// Which rule a coded archive breaks, judged against its own counts, or
// VX_DAMAGE_NONE: the counts add up to the stored size, the stream decodes
// to exactly that many symbols, which have the stored counts (their tally,
// TallyBlock, is that of the counts, TallyOfCounts), the stream is
// bits div 8 + 1 bytes long (bits: the codes' total for the counts), and
// the last byte's padding bits are zero (lastByte -1: not known, not
// checked). countsSum receives the counts' sum.
int ArchiveDamage(const ArchiveHeader& header, const RestoreResult& result, SymbolTally tally, int64_t bits,
                  int64_t* countsSum);
