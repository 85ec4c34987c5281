// Time as the kernel reports it, derived from the machine clock: the tick count (1 ms ticks), the interrupt
// and system times (100 ns units), the performance counter (10 MHz), and the processor stall.
//
// Busy-waiting must work in virtual time: KeStallExecutionProcessor moves virtual time forward by the stall,
// and each read of the tick count or the performance counter at DISPATCH_LEVEL or above moves it forward by
// 1 us, so a loop that polls them until a deadline ends.
#pragma once

#include "driver/platform/base/types.h"

// 100 ns units per tick: 10000 (1 ms), so tick count x increment / 10000 is milliseconds.
ULONG KeQueryTimeIncrement();
void KeQueryTickCount(PLARGE_INTEGER tickCount);
// 100 ns units since the machine started.
ULONGLONG KeQueryInterruptTime();
// 100 ns units since 1601-01-01; the machine starts at 2020-01-01 00:00 UTC.
void KeQuerySystemTime(PLARGE_INTEGER currentTime);
// The counter value; `performanceFrequency` (if given) receives 10000000. In real time it counts from the
// system monotonic clock's zero (CLOCK_MONOTONIC / 100 ns), as every process would read it; in virtual time
// from the clock's own start.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency);
// Busy-waits `microseconds`; interrupts may come meanwhile, DPCs and other threads only below DISPATCH_LEVEL.
void KeStallExecutionProcessor(ULONG microseconds);
// Timers here are exact; the requested resolution (100 ns units) is only recorded. Returns the resolution in
// effect.
ULONG ExSetTimerResolution(ULONG desiredTime, BOOLEAN setResolution);
