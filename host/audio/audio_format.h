// What the audio stack knows of a device and a stream's format: the PCM formats a wave pin's data ranges accept
// (channels, container bits, a rate window) and the one format a pin was created with.
//
// Samples are little-endian and packed, as a WAVE_FORMAT_PCM stream lays them out: 8-bit samples are unsigned,
// 16-, 24- (3 bytes) and 32-bit ones signed; a frame holds one sample of each channel in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cvaudio {

enum class Direction : std::uint32_t { Playback = 0, Capture = 1 };
const char* DirectionName(Direction direction);  // "playback", "capture"

// The limits every device and every request is held to, whatever a backend reports.
inline constexpr std::uint32_t kMaxChannels = 8;
inline constexpr std::uint32_t kMinRate = 1000;
inline constexpr std::uint32_t kMaxRate = 768000;
inline constexpr std::uint32_t kSampleBits[] = {8, 16, 24, 32};

struct PcmFormat {
    std::uint32_t channels = 2;
    std::uint32_t bits = 16;
    std::uint32_t rate = 48000;

    std::uint32_t FrameBytes() const { return channels * (bits / 8); }
    bool operator==(const PcmFormat&) const = default;
};

// One data range of a pin, as kernel streaming reports it.
struct FormatRange {
    std::uint32_t minChannels = 1, maxChannels = 2;
    std::uint32_t minBits = 16, maxBits = 16;
    std::uint32_t minRate = 44100, maxRate = 48000;

    bool Accepts(const PcmFormat& format) const;
    bool operator==(const FormatRange&) const = default;
};

// A device of the stack: one direction of one wave filter ("Corvel MK 1-2" of card 0, playback).
struct DeviceInfo {
    int card = 0;
    std::string name;  // the filter's friendly name
    Direction direction = Direction::Playback;
    std::vector<FormatRange> ranges;

    bool Accepts(const PcmFormat& format) const;
    bool operator==(const DeviceInfo&) const = default;
};

// Why `format` is not one the stack carries at all (channels 1-kMaxChannels, bits of kSampleBits, a rate in
// [kMinRate, kMaxRate]), or "" when it is.
std::string FormatProblem(const PcmFormat& format);
// "2 ch 16 bit 48000 Hz"
std::string DescribeFormat(const PcmFormat& format);
// "1-8 ch 8-32 bit 8000-192000 Hz"
std::string DescribeRange(const FormatRange& range);

}  // namespace cvaudio
