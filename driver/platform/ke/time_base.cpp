/*
 * Converts kernel system times and 100 ns counts into clock nanoseconds, clamping to zero below
 * the base and to the largest Nanos value instead of overflowing.
 */
#include "driver/platform/ke/time_base.h"

#include <limits>

namespace cvkernel {

namespace {
constexpr cvclock::Nanos kMaxNanos = std::numeric_limits<cvclock::Nanos>::max();
}

cvclock::Nanos ClockTimeOfSystemTime(LONGLONG systemTime) {
    if (systemTime <= kSystemTimeBase) return 0;
    const auto units = static_cast<ULONGLONG>(systemTime - kSystemTimeBase);
    return ClockTimeAfter(0, units);
}

cvclock::Nanos ClockTimeAfter(cvclock::Nanos now, ULONGLONG units) {
    // This check comes before the multiply, so units times 100 cannot overflow. For example, 10000
    // units give 1000000 ns.
    if (units > static_cast<ULONGLONG>(kMaxNanos / 100)) return kMaxNanos;
    const auto delta = static_cast<cvclock::Nanos>(units) * 100;
    return now > kMaxNanos - delta ? kMaxNanos : now + delta;
}

}  // namespace cvkernel
