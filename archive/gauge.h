// The ten-cell progress gauge, "Working [" cells "]", redrawn in place with
// backspaces after every block of the file being read.
#pragma once

#include <cstdint>

#include "platform/files.h"

// Writes "Working [          ]" without a line end.
void StartGauge();

// Redraws the cells from input's current position and size: twelve
// backspaces, "[", ten cells, "]". Position and size queries and the console
// write are tested.
void DrawGauge(FileHandle input);

// Redraws the cells for position and size, as DrawGauge does once it has
// asked the file; returns the console write's result.
int DrawGaugeCells(int64_t position, int64_t size);

// The same redraw, gathered with the others of one large block and written
// by FlushGaugeCells in one console write: the same bytes, without a system
// call per 10000 bytes on a terminal. Returns the result of a write that a
// full gathering buffer needed.
int QueueGaugeCells(int64_t position, int64_t size);
int FlushGaugeCells();

// Cells filled at position of size bytes: 10 for an empty file, otherwise the
// whole tenths consumed (10 * position >= i * size fills cell i).
int FilledCells(int64_t position, int64_t size);
