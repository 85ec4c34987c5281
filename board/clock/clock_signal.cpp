/*
 * Converts between clock-input enums and their user-facing names, formats a line's signal as text,
 * and checks signals and typed words against the line limits from clock_signal.h. ParseClockHz and
 * ParseClockPpm both go through WholeNumber, so they share one digit rule, and each puts its
 * message in `error` only on failure. A ClockSignal's Problem checks the rate, then the offset,
 * then an offset on an empty line, and returns the first failure it finds.
 */
#include "board/clock/clock_signal.h"

#include <charconv>

namespace cvboard {
namespace {

struct InputName {
    ClockInput input;
    std::string_view name;
};
// The one table for both directions: ClockInputName and ParseClockInput each scan it, so adding an
// input here makes it both printable and parsable.
constexpr InputName kInputNames[] = {
    {ClockInput::WordClock, "wordclock"},
    {ClockInput::Aes, "aes"},
    {ClockInput::Tdm, "tdm"},
};

// Decimal digits only (an optional leading sign when `signedValue`), all of them taken.
template <typename T>
std::optional<T> WholeNumber(std::string_view text, bool signedValue) {
    std::string_view digits = text;
    // The sign is stripped only when allowed; without `signedValue` a leading '-' or '+' stays and
    // fails the digit check below.
    if (signedValue && !digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    // Empty text is refused here, before text.front() is read below. The nine-digit cap bounds the
    // value below 10^9, so "1234567890" is refused before any range check.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    // The result of from_chars is not checked because every character was already checked to be a
    // digit.
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The sign is read from the original text: "-25" gives -25, and "+25" gives 25 because a '+'
    // needs no change.
    if (text.front() == '-') value = -value;
    return static_cast<T>(value);
}

}  // namespace

const char* ClockInputName(ClockInput input) {
    for (const InputName& entry : kInputNames) {
        // data() here points at a string literal, so the returned pointer ends in a terminator; an
        // input missing from the table prints as "?".
        if (entry.input == input) return entry.name.data();
    }
    return "?";
}

std::optional<ClockInput> ParseClockInput(std::string_view text) {
    for (const InputName& entry : kInputNames) {
        if (entry.name == text) return entry.input;
    }
    return std::nullopt;
}

std::string ClockSignal::ToString() const {
    if (!Present()) return "off";
    std::string text = std::to_string(hz) + " Hz";
    // A negative ppm already carries its '-' from to_string, so only positive offsets get an
    // explicit " +": "48000 Hz -25 ppm".
    if (ppm != 0) text += (ppm > 0 ? " +" : " ") + std::to_string(ppm) + " ppm";
    return text;
}

std::optional<std::string> ClockSignal::Problem() const {
    if (hz > kMaxClockSignalHz) {
        return "rate " + std::to_string(hz) + " Hz is above " + std::to_string(kMaxClockSignalHz) + " Hz";
    }
    if (ppm < -kMaxClockSignalPpm || ppm > kMaxClockSignalPpm) {
        return "offset " + std::to_string(ppm) + " ppm is outside -" + std::to_string(kMaxClockSignalPpm) + " to " +
               std::to_string(kMaxClockSignalPpm) + " ppm";
    }
    // Reached only when the rate and the offset are each in bounds, e.g. {0, 10}.
    if (!Present() && ppm != 0) return "a line that carries nothing has no offset";
    return std::nullopt;
}

std::optional<std::uint32_t> ParseClockHz(std::string_view text, std::string& error) {
    // Only the word "off" yields 0; a typed "0" fails the 1-to-max range below.
    if (text == "off") return 0u;
    const std::optional<std::int64_t> hz = WholeNumber<std::int64_t>(text, false);
    if (!hz || *hz < 1 || *hz > kMaxClockSignalHz) {
        error = "clock rate \"" + std::string(text) + "\" is not off or a whole number of hertz from 1 to " +
                std::to_string(kMaxClockSignalHz);
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*hz);
}

std::optional<std::int32_t> ParseClockPpm(std::string_view text, std::string& error) {
    // Accepts a signed word: "-0" and "+0" both give 0.
    const std::optional<std::int64_t> ppm = WholeNumber<std::int64_t>(text, true);
    if (!ppm || *ppm < -kMaxClockSignalPpm || *ppm > kMaxClockSignalPpm) {
        error = "clock offset \"" + std::string(text) + "\" is not a whole number of ppm from -" +
                std::to_string(kMaxClockSignalPpm) + " to " + std::to_string(kMaxClockSignalPpm);
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*ppm);
}

}  // namespace cvboard
