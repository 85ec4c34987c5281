// The mixer seen through the register window: what writes of 0xB0, 0xB4 and 0xB8 do to the table, what a read of
// 0x90 answers and clears, and the clip flags a read of 0x84 shows and clears (mixer_words.h). The register
// table's handlers call these; peeks take the state alone, so looking at a card changes nothing.
#pragma once

#include "board/mixer/mixer_state.h"

#include <cstdint>

namespace cvboard {

void WriteMixerIndex(MixerState& mixer, std::uint32_t value);
void WriteMixerCoefficient(MixerState& mixer, std::uint32_t value);
void WriteMixerRoute(MixerState& mixer, std::uint32_t value);

// `levelIndex` is 0xBC as stored; only its low six bits select.
std::uint32_t PeekLevelWord(const MixerState& mixer, std::uint32_t levelIndex);
void ClearLevelWord(MixerState& mixer, std::uint32_t levelIndex);

std::uint32_t PeekClipFlags(const MixerState& mixer);
void ClearClipFlags(MixerState& mixer);

}  // namespace cvboard
