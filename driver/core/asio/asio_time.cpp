/*
 * Asio time stamps are nanoseconds read from the performance counter.
 */
#include "driver/core/asio/asio_time.h"

#include "driver/core/context/performance_time.h"

namespace corvelmk {

ULONGLONG AsioTimeNs() { return PerformanceTimeNs(); }

}  // namespace corvelmk
