// The soak's signal: every stereo frame carries its own number, the left sample the low 15 bits and the right one
// the next 15 (both non-negative 16-bit samples), so whatever a frame went through it can be told apart from any
// other. Numbers run from 1 to kNumberLimit and go on at 1 after it; 0 is silence. Each play pair of a card starts
// at a number of its own, so a capture also shows whose frames it holds. A checker follows the numbers of one
// stream of frames: a number heard again is a stale frame, a jump forward is frames lost, and a number outside the
// pair's own stretch is a frame of another pair.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace cvsoak {

constexpr std::uint64_t kFirstFrame = 1;
constexpr std::uint64_t kNumberLimit = (std::uint64_t{1} << 30) - 1;

struct FrameSamples {
    std::uint16_t left = 0, right = 0;
};

constexpr FrameSamples EncodeFrame(std::uint64_t number) {
    return {static_cast<std::uint16_t>(number & 0x7FFF), static_cast<std::uint16_t>((number >> 15) & 0x7FFF)};
}
// The number a frame of two 16-bit samples carries; 0 for silence. Sign bits are ignored: no numbered frame has one.
constexpr std::uint64_t DecodeFrame(std::int32_t left16, std::int32_t right16) {
    return (static_cast<std::uint64_t>(left16) & 0x7FFF) | ((static_cast<std::uint64_t>(right16) & 0x7FFF) << 15);
}
// The number `steps` frames after `number` (1 follows kNumberLimit).
constexpr std::uint64_t NumberAfter(std::uint64_t number, std::uint64_t steps) {
    return (number - 1 + steps % kNumberLimit) % kNumberLimit + 1;
}
// How many frames `to` comes after `from`, 0 to kNumberLimit - 1.
constexpr std::uint64_t FramesBetween(std::uint64_t from, std::uint64_t to) {
    return (to + kNumberLimit - from) % kNumberLimit;
}

// The numbers one play pair plays: `count` of them from `first` on.
struct NumberStretch {
    std::uint64_t first = kFirstFrame;
    std::uint64_t count = kNumberLimit;
};
// Play pair `index` of a card in a run that plays `frames` frames per pair: stretches that do not overlap while
// eight of them fit in the numbers (up to kNumberLimit / 8 frames a pair: 699 s at 192 kHz, 2796 s at 48 kHz), else
// overlapping ones, which tell pairs apart less surely.
NumberStretch StretchOfPair(int index, std::uint64_t frames);

// Writes `frames` numbered frames from `first` on as interleaved 16-bit little-endian stereo.
void WriteNumberedFrames(std::uint8_t* bytes, std::uint64_t first, std::uint32_t frames);

struct FrameCheck {
    std::uint64_t heard = 0;            // numbered frames of the pair
    std::uint64_t stale = 0;            // frames heard again
    std::uint64_t lost = 0;             // frames jumped over
    std::uint64_t discontinuities = 0;  // places where the numbers do not go on by one
    std::uint64_t foreign = 0;          // numbered frames of another pair
    std::string error;                  // the check could not be made

    FrameCheck& operator+=(const FrameCheck& other);
};

// Follows one stream's numbers. Silence (number 0) before the first numbered frame or between them is skipped:
// a stream that has not reached its output yet, or a route not yet switched.
class FrameChecker {
public:
    explicit FrameChecker(NumberStretch own = {}) : own_(own) {}
    void Hear(std::uint64_t number);
    // Interleaved 16-bit little-endian stereo frames.
    void HearBytes(const std::uint8_t* bytes, std::uint32_t frames);
    const FrameCheck& Result() const { return check_; }

private:
    NumberStretch own_;
    FrameCheck check_;
    std::uint64_t highest_ = 0, previous_ = 0;
};

// Reads a capture (any PCM WAV file libsndfile reads, 16 bits or more per sample, stereo) and checks its numbers
// against the pair's own stretch.
FrameCheck CheckCaptureFile(const std::filesystem::path& path, NumberStretch own = {});

}  // namespace cvsoak
