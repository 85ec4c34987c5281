// Nanoseconds from the performance counter: the time stamps of block signalling and the service's latencies.
#pragma once

#include "driver/platform/wdm.h"

namespace corvelmk {

ULONGLONG PerformanceTimeNs();

}  // namespace corvelmk
