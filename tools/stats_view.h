// `corvelmk stats` for people: per card its rate, ring, blocks and missed blocks, the interrupt-to-DPC time, the
// board's own count of halves without an interrupt, the pairs in use (or every pair), the audio stack's devices
// that had a pin with their xruns (the client's and the machine's), and the machine's share of a core since it
// started or since the previous view.
#pragma once

#include "host/machine_stats.h"

#include <string>

namespace cvtools {

// `before` is the previous answer of a watch (its CPU and wall time give the share over the interval), or null.
std::string FormatStatsView(const cvhost::MachineStats& now, const cvhost::MachineStats* before, bool allPairs);

// "850 ns", "12.5 µs", "3.20 ms".
std::string Duration(std::uint64_t nanoseconds);

}  // namespace cvtools
