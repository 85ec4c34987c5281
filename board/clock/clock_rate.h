// A clock's exact rate as a fraction of hertz, so that a generator word (word x 10^7 / 2^25 Hz) or an input
// some ppm off its nominal rate times the card exactly, with no rounding that accumulates over a long run.
#pragma once

#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>

namespace cvboard {

// 128-bit products keep rate arithmetic exact.
__extension__ typedef unsigned __int128 WideUnsigned;

class ClockRate {
public:
    // A stopped clock.
    constexpr ClockRate() = default;
    // `numerator` / `denominator` Hz, reduced; a denominator of 0 gives a stopped clock.
    constexpr ClockRate(std::uint64_t numerator, std::uint64_t denominator) {
        if (numerator == 0 || denominator == 0) return;
        const std::uint64_t divisor = std::gcd(numerator, denominator);
        numerator_ = numerator / divisor;
        denominator_ = denominator / divisor;
    }
    static constexpr ClockRate Hz(std::uint32_t hz) { return ClockRate(hz, 1); }
    // `hz` off by `ppm` parts per million (|ppm| < 10^6).
    static constexpr ClockRate HzWithPpm(std::uint32_t hz, std::int32_t ppm) {
        return ClockRate(std::uint64_t{hz} * static_cast<std::uint64_t>(1'000'000 + std::int64_t{ppm}), 1'000'000);
    }

    constexpr bool Running() const { return numerator_ != 0; }
    constexpr std::uint64_t Numerator() const { return numerator_; }
    constexpr std::uint64_t Denominator() const { return denominator_; }
    constexpr ClockRate Times(std::uint32_t factor) const { return ClockRate(numerator_ * factor, denominator_); }

    double InHz() const { return static_cast<double>(numerator_) / static_cast<double>(denominator_); }
    // Whole hertz, rounded half up; 0 for a stopped clock.
    constexpr std::uint32_t RoundedHz() const {
        return static_cast<std::uint32_t>((numerator_ + denominator_ / 2) / denominator_);
    }
    // Hertz with three decimals, "44099.987", or "stopped".
    std::string Text() const;

    // Exact comparison of the fractions (both are reduced).
    constexpr bool operator==(const ClockRate&) const = default;
    constexpr bool Below(std::uint64_t hz) const {
        return static_cast<WideUnsigned>(numerator_) < static_cast<WideUnsigned>(hz) * denominator_;
    }
    constexpr bool Above(std::uint64_t hz) const {
        return static_cast<WideUnsigned>(numerator_) > static_cast<WideUnsigned>(hz) * denominator_;
    }

private:
    std::uint64_t numerator_ = 0;
    std::uint64_t denominator_ = 1;
};

inline std::string ClockRate::Text() const {
    if (!Running()) return "stopped";
    // Milli-hertz, rounded half up.
    const auto milli = static_cast<std::uint64_t>(
        (static_cast<WideUnsigned>(numerator_) * 1000 + denominator_ / 2) / denominator_);
    std::string fraction = std::to_string(milli % 1000);
    fraction.insert(0, 3 - fraction.size(), '0');
    return std::to_string(milli / 1000) + "." + fraction;
}

}  // namespace cvboard
