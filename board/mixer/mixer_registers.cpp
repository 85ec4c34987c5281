/*
 * Carries out the mixer's register accesses on the state alone: an index write picks an entry, a
 * coefficient write only latches, and a route write stores latch and route together and steps the
 * index.
 */
#include "board/mixer/mixer_registers.h"

namespace cvboard {

void WriteMixerIndex(MixerState& mixer, std::uint32_t value) {
    mixer.index = static_cast<std::uint8_t>(value & mixerword::kIndexMask);
}

void WriteMixerCoefficient(MixerState& mixer, std::uint32_t value) {
    mixer.latch = static_cast<std::uint16_t>(value & mixerword::kWordMask);
}

void WriteMixerRoute(MixerState& mixer, std::uint32_t value) {
    // The latch is left as it is, so later route words reuse it until a new coefficient is
    // written.
    mixer.table[mixer.index] = {mixer.latch, static_cast<std::uint16_t>(value & mixerword::kWordMask)};
    ++mixer.index;  // 255 wraps to 0 in eight bits
    ++mixer.entryWrites;
}

std::uint32_t PeekLevelWord(const MixerState& mixer, std::uint32_t levelIndex) {
    return mixer.levels[levelIndex & mixerword::kLevelIndexMask];
}

void ClearLevelWord(MixerState& mixer, std::uint32_t levelIndex) {
    mixer.levels[levelIndex & mixerword::kLevelIndexMask] = 0;
}

std::uint32_t PeekClipFlags(const MixerState& mixer) { return mixer.clip & mixerword::kClipFlags; }

void ClearClipFlags(MixerState& mixer) { mixer.clip = 0; }

}  // namespace cvboard
