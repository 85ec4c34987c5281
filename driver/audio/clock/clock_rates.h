// Setting and reading a clock source's rate: its window, the internal generator's word, the rate a measured
// source reports, the wait for a newly set rate, and the converters' rate band.
#pragma once

#include "driver/core/context/card_context.h"

namespace corvelmk {

// Set-rate answers.
constexpr LONG kRateTaken = 1;
constexpr LONG kRateNotTaken = 0;

// How long WaitRate waits for a source to report its requested rate, and how often it looks.
constexpr LONGLONG kWaitRateLimitMs = 300;
constexpr ULONG kWaitRateStepMs = 1;

// The internal generator's word for `rate` Hz: rate x 2^25 / 10^7, rounded half up (48000 gives 161061).
constexpr ULONG GeneratorWord(ULONG rate) {
    return static_cast<ULONG>((static_cast<ULONGLONG>(rate) * 33554432ull + 5000000ull) / 10000000ull);
}

// Whether `rate` lies in the source's window (between its first and last discrete rate when it has any).
BOOLEAN RateInWindow(const ClockSource& source, ULONG rate);
// Sets the source's rate: kRateTaken, or kRateNotTaken for a rate outside the window or one the source was
// already asked for. The internal source programs its generator; the SyncBus on a SyncBus master passes the
// rate on to the source the bus is clocked from.
LONG SetRate(ClockSource& source, ULONG rate);
// The rate the source runs at: its measured rate (the set rate when the two lie within 2 % of the set rate);
// 0 while it is not locked.
ULONG CurrentRate(const ClockSource& source);
// Waits, in steps of 1 ms and for at most 300 ms, until the source reports its requested rate (compared in
// hundreds of Hz); returns the last rate seen, in hundreds of Hz times 100.
ULONG WaitRate(ClockSource& source);
// The rate a source counts with for a change of selection: measured, 0 when not locked.
ULONG SelectionRate(const ClockSource& source);

// The band code (bits 0-2 of register 0x8C) of `rate` in clock mode `clockMode`; -1 when no band of the mode
// holds it.
LONG RateBandCode(ULONG clockMode, ULONG rate);
// Writes the band code of `rate` when it differs from the register's; a rate outside every band changes nothing.
void SetSpeedBand(CardContext& context, ULONG rate);

}  // namespace corvelmk
