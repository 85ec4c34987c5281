// Conversions between elapsed time and frames of the board's sample clock. Positions are always derived from
// the time elapsed since a base, so rounding never accumulates and a late timer catches up.
#pragma once

#include "os/clock/clock.h"

#include <cstdint>

namespace cvboard {

constexpr std::uint64_t kNanosPerSecond = static_cast<std::uint64_t>(cvclock::kSecond);

// The time at which `frames` frames have passed at `rate` Hz, rounded up to the next nanosecond. Split into
// whole seconds and a remainder so that the products stay far below the 64-bit range for any running time.
constexpr cvclock::Nanos FramesToNanos(std::uint64_t frames, std::uint32_t rate) {
    const std::uint64_t seconds = frames / rate;
    const std::uint64_t rest = frames % rate;
    const std::uint64_t restNanos = (rest * kNanosPerSecond + rate - 1) / rate;
    return static_cast<cvclock::Nanos>(seconds) * cvclock::kSecond + static_cast<cvclock::Nanos>(restNanos);
}

// Whole frames that have passed at `rate` Hz after `elapsed` nanoseconds (none for a negative time).
constexpr std::uint64_t FramesElapsed(cvclock::Nanos elapsed, std::uint32_t rate) {
    if (elapsed <= 0) return 0;
    const auto nanos = static_cast<std::uint64_t>(elapsed);
    const std::uint64_t seconds = nanos / kNanosPerSecond;
    const std::uint64_t rest = nanos % kNanosPerSecond;
    return seconds * rate + rest * rate / kNanosPerSecond;
}

}  // namespace cvboard
