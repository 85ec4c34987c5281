// How kernel time values relate to the machine clock. System time is the clock plus a fixed start (so virtual
// runs see the same absolute times every run); the tick is 1 ms so that tick count x time increment / 10000
// gives milliseconds directly; the performance counter runs at 10 MHz, the kernel's own time unit.
#pragma once

#include "driver/platform/base/types.h"
#include "os/clock/clock.h"

namespace cvkernel {

// 100 ns units per tick: 10000 = 1 ms.
constexpr ULONG kTimeIncrement = 10000;
constexpr cvclock::Nanos kTickLength = cvclock::kMillisecond;
constexpr LONGLONG kPerformanceFrequency = 10'000'000;
// System time at clock time 0: 2020-01-01 00:00:00 UTC in 100 ns units since 1601-01-01.
constexpr LONGLONG kSystemTimeBase = 132'223'104'000'000'000;
// Virtual time that passes for each read of the tick count or the performance counter at DISPATCH_LEVEL or
// above: enough for a polling loop to reach any deadline, small enough not to disturb what it measures
// (a 250 ms poll takes 250000 reads).
constexpr cvclock::Nanos kPollQuantum = cvclock::kMicrosecond;

constexpr LONGLONG SystemTimeAt(cvclock::Nanos clockTime) { return kSystemTimeBase + clockTime / 100; }

// Clock time of an absolute system time; saturates instead of overflowing.
cvclock::Nanos ClockTimeOfSystemTime(LONGLONG systemTime);
// Clock time `units` 100 ns units after `now`; saturates.
cvclock::Nanos ClockTimeAfter(cvclock::Nanos now, ULONGLONG units);

}  // namespace cvkernel
