// The driver's side of the machine's statistics: per started card the block service's counters and latency
// and the board's own view of its ring, per channel pair its missed blocks.
#pragma once

#include "host/machine.h"
#include "host/machine_stats.h"

namespace cvstream {

// Called with the machine's lock held, so no card goes while it reads; clears the counters when `reset`.
void CollectCardStats(cvhost::Machine& machine, bool reset, cvhost::MachineStats& stats);

}  // namespace cvstream
