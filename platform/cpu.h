// How many processors this process may run on.
#pragma once

// The processors in the process's CPU affinity mask (what taskset allows),
// at least 1.
int UsableCores();
