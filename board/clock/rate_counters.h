// The card's two rate counters as pure functions of what their input carries and of time, so a reading never
// depends on how often anyone looked. Each reading has a little jitter of its own (a few tens of ppm, from a
// seed, the input and the reading's number) on top of the counting's own rounding, as a real input and a real
// reference oscillator give; the driver's debounce and rounding see readings that move the way hardware's do.
#pragma once

#include "board/clock/clock_rate.h"
#include "os/clock/clock.h"

#include <cstdint>

namespace cvboard {

// The largest jitter of one reading, in ppm of the input's rate.
constexpr double kCounterJitterPpm = 50.0;

// The frequency counter's count of `signal` over gate number `gate` (clock_registers.h); 0 when the line carries
// nothing.
std::uint32_t FrequencyCount(const ClockRate& signal, std::uint64_t gate, std::uint64_t seed, std::uint32_t input);

// Readings the period counter has completed `elapsed` after its restart on `signal`.
std::uint64_t PeriodReadings(const ClockRate& signal, cvclock::Nanos elapsed);
// The count (c) of period reading number `reading` (1 for the first after the restart).
std::uint32_t PeriodCount(const ClockRate& signal, std::uint64_t reading, std::uint64_t seed, std::uint32_t input);

}  // namespace cvboard
