// The measurement of the card's clock sources: one source at a time, its counter input selected, then read by
// the frequency or the period method, and the reading turned into a lock state and a rounded rate with their
// debounce.
#pragma once

#include "driver/core/context/card_context.h"

namespace corvelmk {

// Lock and rate debounce: a lock state changes after this many measure calls in a row that say otherwise (plus
// the one that starts the run), a rate after this many equal rounded readings.
constexpr LONG kLockDebounceCalls = 10;
constexpr LONG kRateDebounceReadings = 3;
// Fresh period readings a source waits for after its counter input was selected.
constexpr LONG kPeriodCountdown = 2;

// The frequency method's reading of the low 16 bits of register 0x88, rounded to 50 Hz.
ULONG FrequencyFromCount(ULONG count);
// The period method's reading of the low 16 bits of register 0x94 (0 for 0 and 0xFFFF).
ULONG FrequencyFromPeriod(ULONG count);
// The frequency a source's measure routine takes from a counter reading: the word clock multiplies it by its
// mode (x4 in modes 1 and 6, x2 in 2 and 5, x1 in 3 and 4, 0 otherwise).
ULONG SourceFrequency(const ClockSource& source, ULONG frequency);
// The rate `frequency` rounds to: to 400 Hz above 130 kHz, 200 above 100 kHz, 100 above 30 kHz, 50 above
// 20 kHz, 25 below.
ULONG RoundedRate(ULONG frequency);
// One reading of the source: its lock state and its measured rate with their debounce, and the changes they
// report. Returns the measured rate, 0 while the source is not locked.
ULONG Measure(ClockSource& source, ULONG frequency);

}  // namespace corvelmk
