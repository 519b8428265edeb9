// What the engine's packing and unpacking passes share: reading a large
// block of the input and reporting progress. Internal to archive/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/engine.h"

// Reads up to n bytes of input at offset (from its start), by pread or from
// memory or, streamed, by read; *got receives how many arrived.
vx_status ReadInput(const EngineInput& input, uint8_t* buffer, size_t n, int64_t offset, size_t* got);

inline vx_status Arrived(const EngineProgress& progress)
{
    return progress.arrived == nullptr ? statusOk : progress.arrived(progress.context);
}

inline vx_status Advanced(const EngineProgress& progress, int64_t consumed, bool atEnd)
{
    return progress.advanced == nullptr ? statusOk : progress.advanced(progress.context, consumed, atEnd);
}

inline vx_status Started(const EngineProgress& progress)
{
    return progress.start == nullptr ? statusOk : progress.start(progress.context);
}
