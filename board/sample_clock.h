// Conversions between elapsed time and frames of the board's sample clock. Positions are always derived from
// the time elapsed since a base, so rounding never accumulates and a late timer catches up.
#pragma once

#include "board/clock/clock_rate.h"
#include "os/clock/clock.h"

#include <cstdint>

namespace cvboard {

constexpr std::uint64_t kNanosPerSecond = static_cast<std::uint64_t>(cvclock::kSecond);

// The time at which `frames` frames have passed at `rate`, rounded up to the next nanosecond; a stopped clock
// never gets there (the largest time). 128-bit products keep every running time exact.
constexpr cvclock::Nanos FramesToNanos(std::uint64_t frames, const ClockRate& rate) {
    if (!rate.Running()) return INT64_MAX;
    using Wide = WideUnsigned;
    const Wide scaled = Wide{frames} * kNanosPerSecond * rate.Denominator();
    const Wide nanos = (scaled + rate.Numerator() - 1) / rate.Numerator();
    return nanos > static_cast<Wide>(INT64_MAX) ? INT64_MAX : static_cast<cvclock::Nanos>(nanos);
}
constexpr cvclock::Nanos FramesToNanos(std::uint64_t frames, std::uint32_t rate) {
    return FramesToNanos(frames, ClockRate::Hz(rate));
}

// Whole frames that have passed at `rate` after `elapsed` nanoseconds (none for a negative time or a stopped
// clock).
constexpr std::uint64_t FramesElapsed(cvclock::Nanos elapsed, const ClockRate& rate) {
    if (elapsed <= 0 || !rate.Running()) return 0;
    using Wide = WideUnsigned;
    const Wide frames = Wide{static_cast<std::uint64_t>(elapsed)} * rate.Numerator() /
                        (Wide{kNanosPerSecond} * rate.Denominator());
    return static_cast<std::uint64_t>(frames);
}
constexpr std::uint64_t FramesElapsed(cvclock::Nanos elapsed, std::uint32_t rate) {
    return FramesElapsed(elapsed, ClockRate::Hz(rate));
}

}  // namespace cvboard
