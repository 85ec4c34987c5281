// The on-board mixer at work: each block of frames the audio path hands it, from the sixteen playback and
// sixteen hardware input channels to the eight stereo outputs, by the table in the card's state (mixer_words.h),
// and the level words and clip flags that follow from them.
//
// Speed: the table is compiled into a plan (mixer_plan.h) whenever it differs from the one compiled last, so
// entries written between two halves take effect with the next. Every term then runs over the whole block in a
// plain loop over contiguous samples; sources found silent in the block (a channel not played, a quiet input, a
// row whose sources are all silent) are skipped, and the peaks that find them are the level words' anyway.
#pragma once

#include "board/mixer/mixer_plan.h"
#include "board/mixer/mixer_state.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace cvboard {

// One block of planar channels, each `frames` samples of 24 bits.
struct MixerBlock {
    std::array<const std::int32_t*, mixerword::kChannels> playback{};
    std::array<const std::int32_t*, mixerword::kChannels> inputs{};
    std::array<std::int32_t*, mixerword::kOutputSides> outputs{};  // side 2o: output o left; 2o + 1: right
    std::size_t frames = 0;
};

class Mixer {
public:
    explicit Mixer(MixerState& state) : state_(state) {}
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    // Mixes the block into its outputs and raises the level words and clip flags by it.
    void Run(const MixerBlock& block);

    // The plan the last Run followed.
    const MixerPlan& Plan() const { return plan_; }

private:
    void RunPart(const MixerBlock& block, std::size_t offset, std::size_t frames);

    MixerState& state_;
    MixerTable compiled_{};  // the table plan_ was compiled from; the power-up table's plan is the empty one
    MixerPlan plan_;
    // Buffers of one part, kept between blocks so mixing allocates nothing once they have grown.
    std::vector<std::int64_t> accumulator_;
    std::vector<std::int32_t> slots_;
    std::vector<const std::int32_t*> sources_;
    std::vector<std::uint8_t> silent_;  // per source: all 0 in this part
};

}  // namespace cvboard
