// What a hardware input pair of the card carries, as the machine's configuration and the commands write it:
// "silence", "tone:HZ", "file:/absolute/path.wav" or "cable:OUTPUT".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cvboard {

// The tone frequencies a generator accepts, in Hz; above the Nyquist frequency of the running rate the tone
// aliases, as a real generator's would.
constexpr double kMinToneHz = 1.0;
constexpr double kMaxToneHz = 96000.0;

enum class InputKind { Silence, Tone, File, Cable };

struct ParsedInputSource;

struct InputSourceSpec {
    InputKind kind = InputKind::Silence;
    double toneHz = 0;  // Tone
    std::string path;   // File: an absolute path
    int output = 0;     // Cable: the board's output 0-7

    // The text forms above. A file path must be absolute: the machine runs in its own working folder, so the
    // client resolves relative paths before it sends them.
    static ParsedInputSource Parse(std::string_view text);
    // Parse(ToString()) gives this back.
    std::string ToString() const;

    bool operator==(const InputSourceSpec&) const = default;
};

struct ParsedInputSource {
    std::optional<InputSourceSpec> source;
    std::string error;
};

}  // namespace cvboard
