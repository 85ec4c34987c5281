#include "driver/core/context/performance_time.h"

namespace corvelmk {

ULONGLONG PerformanceTimeNs() {
    LARGE_INTEGER frequency{};
    const LARGE_INTEGER count = KeQueryPerformanceCounter(&frequency);
    if (frequency.QuadPart <= 0 || count.QuadPart < 0) return 0;
    const auto ticks = static_cast<ULONGLONG>(count.QuadPart);
    const auto perSecond = static_cast<ULONGLONG>(frequency.QuadPart);
    // Whole seconds and the rest apart, so the product cannot overflow.
    return ticks / perSecond * 1000000000ull + ticks % perSecond * 1000000000ull / perSecond;
}

}  // namespace corvelmk
