// The mixer's part of the card's state (board_state.h): the table the driver wrote, the write protocol's index
// and latch, and what the level words and clip flags hold. Everything here goes back to 0 with a reset.
#pragma once

#include "board/mixer/mixer_words.h"

#include <array>
#include <cstdint>

namespace cvboard {

struct MixerEntry {
    std::uint16_t coefficient = 0;
    std::uint16_t route = 0;

    bool InUse() const { return coefficient != 0 || route != 0; }
    bool operator==(const MixerEntry&) const = default;
};

using MixerTable = std::array<MixerEntry, mixerword::kEntries>;

struct MixerState {
    MixerTable table{};
    std::uint8_t index = 0;        // the entry the next route word fills
    std::uint16_t latch = 0;       // the coefficient written last, waiting for its route word
    std::uint64_t entryWrites = 0; // route words written since power-up
    // Each channel's peak since its word was last read, as the word reads (mixer_words.h).
    std::array<std::uint16_t, mixerword::kLevelWords> levels{};
    std::uint32_t clip = 0;        // mixerword::kClipFlags as 0x84 reads them
};

}  // namespace cvboard
