#include "board/mixer/mixer.h"

#include <algorithm>
#include <cstring>

// The part's loops are compiled twice on x86-64: for any such processor, whose vector unit has no signed 32 x 32
// to 64-bit multiply nor 32-bit absolute value and maximum, and for one with AVX2, which has them at twice the
// width (more than twice as fast: bench/board_mixer_bench.cpp); the loader picks the one the machine runs.
#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define CVMK_MIXER_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef CVMK_MIXER_CLONES
#define CVMK_MIXER_CLONES
#endif

namespace cvboard {
namespace {

using namespace mixerword;

// Frames mixed at a time: the accumulator and a part of every slot stay in the first-level cache.
constexpr std::size_t kPartFrames = 256;

// The loops below are the mixer's whole arithmetic, one term over a part at a time. They are kept plain (no
// branches, contiguous samples) so the compiler turns them into vector instructions.

bool ReachesFullScale(const std::int32_t* samples, std::size_t frames) {
    std::int32_t low = 0;
    std::int32_t high = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        low = std::min(low, samples[f]);
        high = std::max(high, samples[f]);
    }
    return low == kNegativeFullScale || high == kFullScale;
}

// Raises `level` by the peak of `samples`, and gives the peak.
std::uint32_t Measure(std::uint16_t& level, const std::int32_t* samples, std::size_t frames) {
    std::int32_t peak = 0;
    for (std::size_t f = 0; f < frames; ++f) peak = std::max(peak, samples[f] < 0 ? -samples[f] : samples[f]);
    level = std::max(level, LevelOfPeak(static_cast<std::uint32_t>(peak)));
    return static_cast<std::uint32_t>(peak);
}

void Multiply(const std::int32_t* source, std::int64_t coefficient, std::int64_t* accumulator, std::size_t frames) {
    for (std::size_t f = 0; f < frames; ++f) accumulator[f] = source[f] * coefficient;
}

void MultiplyAdd(const std::int32_t* source, std::int64_t coefficient, std::int64_t* accumulator,
                 std::size_t frames) {
    for (std::size_t f = 0; f < frames; ++f) accumulator[f] += source[f] * coefficient;
}

void Store(const std::int64_t* accumulator, std::int32_t* out, std::size_t frames) {
    for (std::size_t f = 0; f < frames; ++f) out[f] = Round(accumulator[f]);
}

void Scale(const std::int32_t* source, std::int64_t coefficient, std::int32_t* out, std::size_t frames) {
    for (std::size_t f = 0; f < frames; ++f) out[f] = Round(source[f] * coefficient);
}

}  // namespace

CVMK_MIXER_CLONES void Mixer::RunPart(const MixerBlock& block, std::size_t offset, std::size_t frames) {
    std::array<std::uint16_t, kLevelWords>& levels = state_.levels;
    for (int c = 0; c < kChannels; ++c) {
        const auto playback = static_cast<std::size_t>(c);
        const auto input = static_cast<std::size_t>(kPlanInputs + c);
        sources_[playback] = block.playback[playback] + offset;
        sources_[input] = block.inputs[playback] + offset;
        silent_[playback] = Measure(levels[playback], sources_[playback], frames) == 0;
        silent_[input] = Measure(levels[kLevelInputs + playback], sources_[input], frames) == 0;
    }
    if (ReachesFullScale(sources_[kPlanInputs], frames)) state_.clip |= kClipInput0;
    if (ReachesFullScale(sources_[kPlanInputs + 1], frames)) state_.clip |= kClipInput1;

    std::int64_t* const accumulator = accumulator_.data();
    for (std::size_t r = 0; r < plan_.rows.size(); ++r) {
        const MixRow& row = plan_.rows[r];
        const std::size_t slot = kPlanSlots + r;
        std::int32_t* const stored = slots_.data() + r * kPartFrames;
        sources_[slot] = stored;
        bool empty = true;
        for (const MixTerm& term : row.terms) {
            const auto source = static_cast<std::size_t>(term.source);
            if (silent_[source]) continue;
            if (empty) {
                Multiply(sources_[source], term.coefficient, accumulator, frames);
            } else {
                MultiplyAdd(sources_[source], term.coefficient, accumulator, frames);
            }
            empty = false;
        }
        if (empty) {
            silent_[slot] = 1;  // its readers skip it, so it is never filled
            continue;
        }
        Store(accumulator, stored, frames);
        silent_[slot] = Measure(levels[static_cast<std::size_t>(kLevelMix + row.channel)], stored, frames) == 0;
    }

    for (int side = 0; side < kOutputSides; ++side) {
        const MixTerm& feed = plan_.outputs[static_cast<std::size_t>(side)];
        std::int32_t* const out = block.outputs[static_cast<std::size_t>(side)] + offset;
        const auto source = static_cast<std::size_t>(feed.source);
        if (feed.source == kPlanNoSource || silent_[source]) {
            std::fill_n(out, frames, 0);
            continue;  // a silent side raises no level
        }
        if (feed.coefficient == kUnity) {
            std::memcpy(out, sources_[source], frames * sizeof(std::int32_t));  // exactly the source
        } else {
            Scale(sources_[source], feed.coefficient, out, frames);
        }
        Measure(levels[static_cast<std::size_t>(kLevelOutputs + side)], out, frames);
    }
}

// After RunPart: clang takes a function's clones only where it is defined before its first call.
void Mixer::Run(const MixerBlock& block) {
    if (state_.table != compiled_) {
        plan_ = CompileMixerPlan(state_.table);
        compiled_ = state_.table;
    }
    const std::size_t sources = kPlanSlots + plan_.rows.size();
    accumulator_.resize(kPartFrames);
    slots_.resize(plan_.rows.size() * kPartFrames);
    sources_.resize(sources);
    silent_.resize(sources);
    for (std::size_t offset = 0; offset < block.frames; offset += kPartFrames) {
        RunPart(block, offset, std::min(kPartFrames, block.frames - offset));
    }
}

}  // namespace cvboard
