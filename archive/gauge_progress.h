// The gauge as the engine's progress: the dialogue's packer and unpacker
// hand it to the engine, which redraws it as the reference passes do.
#pragma once

#include "archive/engine.h"

// Starts the gauge after the engine's checks of its output, queues a redraw
// for every progress position and writes a large block's redraws at once;
// console failures come back at the gauge's own sites.
Progress GaugeProgress();
