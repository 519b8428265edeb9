#include "archive/gauge_progress.h"

#include "archive/gauge.h"
#include "archive/sites.h"

namespace {

Outcome DrawGaugeHook(void*, int64_t position, int64_t size)
{
    return Outcome{QueueGaugeCells(position, size), siteGaugeRedraw};
}

Outcome FlushGaugeHook(void*)
{
    return Outcome{FlushGaugeCells(), siteGaugeRedraw};
}

// The gauge starts where the reference starts it, after the checks of the
// output; its write is tested inside.
Outcome StartGaugeHook(void*)
{
    StartGauge();
    return Success;
}

} // namespace

Progress GaugeProgress()
{
    return Progress{DrawGaugeHook, nullptr, FlushGaugeHook, StartGaugeHook};
}
