/*
 * Reads and writes the text forms of an input source. Parse splits the text at its first colon,
 * matches the kind before it case-sensitively, checks the value after it, and gives either a spec
 * or a message that quotes the offending text. ToString writes each kind in a form that Parse
 * reads back to an equal spec.
 */
#include "board/input_source.h"

#include "board/audio_frames.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace cvboard {
namespace {

// A refusal: no source, only the reason.
ParsedInputSource Bad(std::string why) { return {std::nullopt, std::move(why)}; }

// Added after the quoted text whenever the kind itself is unknown.
constexpr std::string_view kUsage = "an input source is silence, tone:HZ, file:PATH.wav or cable:OUTPUT";

}  // namespace

ParsedInputSource InputSourceSpec::Parse(std::string_view text) {
    InputSourceSpec spec;
    // Only the bare word counts: "silence:1" has a colon and falls through to the unknown-kind
    // refusal at the end.
    if (text == "silence") return {spec, {}};
    // Only the first colon splits, so a file path that contains colons keeps them.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return Bad("\"" + std::string(text) + "\": " + std::string(kUsage));
    const std::string_view kind = text.substr(0, colon);
    const std::string_view value = text.substr(colon + 1);
    if (kind == "tone") {
        double hz = 0;
        // The fixed format refuses exponents, so "1e3" stops at the "e" and fails the end check
        // below.
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), hz,
                                                  std::chars_format::fixed);
        // The end check refuses trailing text such as "440Hz", and isfinite refuses "nan" and
        // "inf", which from_chars can accept.
        if (value.empty() || error != std::errc() || end != value.data() + value.size() || !std::isfinite(hz) ||
            hz < kMinToneHz || hz > kMaxToneHz) {
            char range[64];
            // %g prints the bounds as "1" and "96000", with no trailing zeros.
            std::snprintf(range, sizeof range, "%g to %g", kMinToneHz, kMaxToneHz);
            return Bad("tone frequency \"" + std::string(value) + "\" is not a number of Hz from " + range);
        }
        spec.kind = InputKind::Tone;
        spec.toneHz = hz;
        return {spec, {}};
    }
    if (kind == "file") {
        if (value.empty()) return Bad("file path is empty");
        if (value.front() != '/') {
            return Bad("file path \"" + std::string(value) + "\" is not absolute");
        }
        // A path holding NUL could not reach the file system whole.
        if (value.find('\0') != std::string_view::npos) return Bad("file path holds a NUL character");
        spec.kind = InputKind::File;
        spec.path = std::string(value);
        return {spec, {}};
    }
    if (kind == "cable") {
        int output = -1;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), output);
        // One character at most, so "01", "-1" and any two-digit number are refused before the
        // range check.
        if (value.empty() || value.size() > 1 || error != std::errc() || end != value.data() + value.size() ||
            output < 0 || output >= kOutputs) {
            return Bad("cable output \"" + std::string(value) + "\" is not a number from 0 to " +
                       std::to_string(kOutputs - 1));
        }
        spec.kind = InputKind::Cable;
        spec.output = output;
        return {spec, {}};
    }
    return Bad("\"" + std::string(text) + "\": " + std::string(kUsage));
}

std::string InputSourceSpec::ToString() const {
    switch (kind) {
    case InputKind::Silence:
        return "silence";
    case InputKind::Tone: {
        // Shortest text that reads back as the same number.
        char text[64];
        // to_chars with a format and no precision writes the shortest digits that read back as the
        // same double, so 997.5 stays "997.5".
        const auto [end, error] = std::to_chars(text, text + sizeof text, toneHz, std::chars_format::fixed);
        return "tone:" + (error == std::errc() ? std::string(text, end) : std::string("0"));
    }
    case InputKind::File:
        return "file:" + path;
    case InputKind::Cable:
        return "cable:" + std::to_string(output);
    }
    // Reached only for a kind value outside the enumerators.
    return "silence";
}

}  // namespace cvboard
