/*
 * Checks PCM formats against a pin's data ranges and against the stack's own limits. It also words
 * formats and ranges for the messages that clients and the log show.
 */
#include "host/audio/audio_format.h"

#include <algorithm>

namespace cvaudio {

const char* DirectionName(Direction direction) {
    return direction == Direction::Playback ? "playback" : "capture";
}

// A range's own bounds are not enough: `FormatProblem` also holds the format to the stack's
// limits. So a range reported as 8-32 bits still refuses 12 bits.
bool FormatRange::Accepts(const PcmFormat& format) const {
    return format.channels >= minChannels && format.channels <= maxChannels && format.bits >= minBits &&
           format.bits <= maxBits && format.rate >= minRate && format.rate <= maxRate &&
           FormatProblem(format).empty();
}

// A device with no ranges accepts nothing.
bool DeviceInfo::Accepts(const PcmFormat& format) const {
    return std::any_of(ranges.begin(), ranges.end(), [&](const FormatRange& r) { return r.Accepts(format); });
}

// Channels, bits and rate are checked in that order, and only the first problem is told. Example:
// 0 channels gives "0 channels; 1 to 8 are carried".
std::string FormatProblem(const PcmFormat& format) {
    if (format.channels < 1 || format.channels > kMaxChannels) {
        return std::to_string(format.channels) + " channels; 1 to " + std::to_string(kMaxChannels) + " are carried";
    }
    if (std::find(std::begin(kSampleBits), std::end(kSampleBits), format.bits) == std::end(kSampleBits)) {
        return std::to_string(format.bits) + "-bit samples; 8, 16, 24 or 32 are carried";
    }
    if (format.rate < kMinRate || format.rate > kMaxRate) {
        return "a rate of " + std::to_string(format.rate) + " Hz; " + std::to_string(kMinRate) + " to " +
               std::to_string(kMaxRate) + " Hz are carried";
    }
    return "";
}

std::string DescribeFormat(const PcmFormat& format) {
    return std::to_string(format.channels) + " ch " + std::to_string(format.bits) + " bit " +
           std::to_string(format.rate) + " Hz";
}

namespace {
// `Span(2, 2)` is "2" and `Span(1, 8)` is "1-8".
std::string Span(std::uint32_t low, std::uint32_t high) {
    return low == high ? std::to_string(low) : std::to_string(low) + "-" + std::to_string(high);
}
}  // namespace

std::string DescribeRange(const FormatRange& range) {
    return Span(range.minChannels, range.maxChannels) + " ch " + Span(range.minBits, range.maxBits) + " bit " +
           Span(range.minRate, range.maxRate) + " Hz";
}

}  // namespace cvaudio
