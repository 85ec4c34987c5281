// The card's audio as the model carries it: stereo frames of 24-bit samples, the size of its channel sets, and
// the sample word of the DMA ring.
#pragma once

#include <cstdint>
#include <vector>

namespace cvboard {

// Eight stereo outputs, fed by sixteen playback channels (play channels 0-15 of the ring).
constexpr int kOutputs = 8;
constexpr int kPlaybackChannels = 2 * kOutputs;
// Eight stereo hardware input pairs: input pair P carries record channels 2P and 2P + 1.
constexpr int kInputPairs = 8;
constexpr int kInputChannels = 2 * kInputPairs;

// The ring's channel areas: record channel c uses area c, play channel c area 32 + c. The enable registers have
// one bit per channel of a direction, so the ring lays out 32 channels a direction.
constexpr std::uint32_t kChannelsPerDirection = 32;
constexpr std::uint32_t kPlayAreaBase = kChannelsPerDirection;

// The 24-bit sample range.
constexpr std::int32_t kSampleMax = (1 << 23) - 1;
constexpr std::int32_t kSampleMin = -(1 << 23);

struct StereoFrame {
    std::int32_t left = 0;  // each a 24-bit two's-complement value, sign-extended
    std::int32_t right = 0;

    bool operator==(const StereoFrame&) const = default;
};

using StereoBlock = std::vector<StereoFrame>;

// A ring word holds its sample in bits 0-23; the card ignores bits 24-31 when it reads and writes them as 0.
constexpr std::int32_t SampleFromWord(std::uint32_t word) {
    return static_cast<std::int32_t>(word << 8) >> 8;
}
constexpr std::uint32_t WordFromSample(std::int32_t sample) {
    return static_cast<std::uint32_t>(sample) & 0x00FFFFFFu;
}

}  // namespace cvboard
