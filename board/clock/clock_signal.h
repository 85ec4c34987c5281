// What one of the world's clock lines carries into a card: a rate, a little off its nominal value, or nothing.
// The inputs a user sets per board are the word-clock (super-clock) input, the AES input and the TDM bus; the
// TDM bus is shared by every board of a machine (clock_bus.h).
#pragma once

#include "board/clock/clock_rate.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cvboard {

// The highest rate a clock line may carry: the frequency counter's 16 bits over its 64 ms gate end there.
constexpr std::uint32_t kMaxClockSignalHz = 1'000'000;
// How far off its nominal rate a line may run.
constexpr std::int32_t kMaxClockSignalPpm = 1000;

enum class ClockInput { WordClock, Aes, Tdm };

// "wordclock", "aes", "tdm".
const char* ClockInputName(ClockInput input);
std::optional<ClockInput> ParseClockInput(std::string_view text);

struct ClockSignal {
    std::uint32_t hz = 0;  // nominal rate; 0: the line carries nothing
    std::int32_t ppm = 0;  // offset from the nominal rate

    bool Present() const { return hz != 0; }
    ClockRate Rate() const { return Present() ? ClockRate::HzWithPpm(hz, ppm) : ClockRate(); }
    // "off", "48000 Hz", "48000 Hz +25 ppm".
    std::string ToString() const;
    // Nothing when the signal is within bounds, else why not (naming the value).
    std::optional<std::string> Problem() const;

    bool operator==(const ClockSignal&) const = default;
};

// A rate word: "off" or a whole number of hertz from 1 to kMaxClockSignalHz. Nothing and `error` otherwise.
std::optional<std::uint32_t> ParseClockHz(std::string_view text, std::string& error);
// A ppm word: a whole number from -kMaxClockSignalPpm to kMaxClockSignalPpm, with an optional sign.
std::optional<std::int32_t> ParseClockPpm(std::string_view text, std::string& error);

}  // namespace cvboard
