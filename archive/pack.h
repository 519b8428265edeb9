// The packer: measures both byte models, keeps the cheaper one or stores the
// file, writes the archive with a progress gauge and reports the rate.
#pragma once

#include <cstdint>

#include "archive/archive_header.h"
#include "huffman/symbol_counts.h"
#include "platform/file_name.h"
#include "platform/files.h"

// Packs the file source into the archive destination and reports on the
// console. Failures to open the source or create the destination are
// reported and return; any other failed operation is fatal.
void Pack(FileName source, FileName destination);

// The packer's first steps, which the reference shares: the three lines
// naming the files (untested), the source opened and its size asked and
// recorded in the header (sources of 2^31 bytes or more record 0). Returns
// false once it has reported that the source cannot be opened.
bool OpenForPacking(const FileName& source, const FileName& destination, FileHandle* input,
                    int64_t* sourceSize);

// The packer's steps once the method is chosen, shared likewise: the
// source rewound, the archive created (an existing file emptied), the
// method's line, and the head written from the header with signature and
// method set. Returns false once it has reported that the archive cannot
// be created (the source closed).
bool CreateArchive(const FileName& destination, PackMethod method, FileHandle* input, FileHandle* output);

// The packer's last line, "Taux : " and the rate of the archive to the
// source, both sizes asked of the open files now (or "N.S. !!!" for an
// empty source), then both files closed, the source first.
void ReportRateAndClose(FileHandle* input, FileHandle* output, int64_t sourceSize);

// Sum of code length x count over all symbols.
int64_t CodedBits(const CountTable& counts, const CodeTable& codes);
