#include "board/clock/rate_counters.h"

#include "board/clock/clock_registers.h"
#include "board/sample_clock.h"

#include <algorithm>
#include <cmath>

namespace cvboard {
namespace {

// The lowest rate whose period ends before the period counter runs out.
constexpr double kLowestPeriodHz =
    static_cast<double>(clockreg::kPeriodReferenceHz) / (clockreg::kPeriodCountMask + 1.0);

std::uint64_t Mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Two numbers in [0, 1) for one reading: one for the input's wander, one for where the count's edges fall.
struct Draw {
    double wander;
    double phase;
};
Draw DrawFor(std::uint64_t seed, std::uint64_t kind, std::uint64_t input, std::uint64_t reading) {
    const std::uint64_t a = Mix(seed ^ Mix(kind << 56 ^ input << 48 ^ reading));
    const std::uint64_t b = Mix(a);
    constexpr double kUnit = 1.0 / 18446744073709551616.0;
    return {static_cast<double>(a) * kUnit, static_cast<double>(b) * kUnit};
}

double Jittered(const ClockRate& signal, double wander) {
    return signal.InHz() * (1.0 + (2.0 * wander - 1.0) * kCounterJitterPpm * 1e-6);
}

}  // namespace

std::uint32_t FrequencyCount(const ClockRate& signal, std::uint64_t gate, std::uint64_t seed, std::uint32_t input) {
    if (!signal.Running()) return 0;
    const Draw draw = DrawFor(seed, 1, input, gate);
    const double gateSeconds = static_cast<double>(clockreg::kFrequencyGateNanos) / 1e9;
    const double edges = std::floor(Jittered(signal, draw.wander) * gateSeconds + draw.phase);
    return static_cast<std::uint32_t>(std::clamp(edges, 0.0, static_cast<double>(clockreg::kFrequencyCountMask)));
}

std::uint64_t PeriodReadings(const ClockRate& signal, cvclock::Nanos elapsed) {
    if (elapsed <= 0) return 0;
    if (!signal.Running() || signal.InHz() < kLowestPeriodHz) {
        return static_cast<std::uint64_t>(elapsed / clockreg::kPeriodTimeoutNanos);
    }
    // The first edge starts the count, every later one ends a reading and starts the next.
    const std::uint64_t edges = FramesElapsed(elapsed, signal);
    return edges > 0 ? edges - 1 : 0;
}

std::uint32_t PeriodCount(const ClockRate& signal, std::uint64_t reading, std::uint64_t seed, std::uint32_t input) {
    if (!signal.Running() || signal.InHz() < kLowestPeriodHz) return clockreg::kPeriodCountMask;
    const Draw draw = DrawFor(seed, 2, input, reading);
    const double ticks =
        std::floor(static_cast<double>(clockreg::kPeriodReferenceHz) / Jittered(signal, draw.wander) + draw.phase);
    return static_cast<std::uint32_t>(std::clamp(ticks - 1.0, 0.0, static_cast<double>(clockreg::kPeriodCountMask)));
}

}  // namespace cvboard
