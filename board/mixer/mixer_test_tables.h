// Mixer tables for tests and benchmarks, laid out the way the driver lays them out, and the bulk write that
// puts a table into a card through its registers.
//
// The driver's layout: rows of 24 entries, entry 24r + a being mixer input a of row r: inputs 0-7 are playback
// channels 0-7, inputs 8-23 hardware input channels 0-15, and the last entry of a row carries the row's end.
// Then one entry per output side.
#pragma once

#include "board/mixer/mixer_state.h"
#include "board/register_map.h"

#include <cstdint>

namespace cvboard::testing {

constexpr int kLayoutRowEntries = 24;
constexpr int kLayoutPlaybackInputs = 8;

// The route word of mixer input `input` (0-23) of a row, ending the row with `destination` when it is the last.
constexpr std::uint16_t LayoutInputRoute(int input, std::uint8_t destination) {
    return input < kLayoutPlaybackInputs
               ? mixerword::Route(mixerword::kKindPlayback, input, destination)
               : mixerword::Route(mixerword::kKindInput, input - kLayoutPlaybackInputs, destination);
}

// Every entry of `rows` rows (1-10) in use with a non-zero coefficient of its own, row r ending into mix result
// channel r; then output side s takes mix result channel s when a row ends into it and playback channel s
// otherwise, each at a coefficient of its own. The driver's layouts: 8 rows at 48 kHz, 4 at 96 kHz, 2 at 192 kHz.
inline MixerTable DriverLayoutTable(int rows) {
    MixerTable table{};
    int index = 0;
    auto coefficient = [](int i) { return static_cast<std::uint16_t>(1000 + 37 * i); };  // 0.12 to 1.27
    for (int r = 0; r < rows; ++r) {
        for (int input = 0; input < kLayoutRowEntries; ++input, ++index) {
            const std::uint8_t destination =
                input == kLayoutRowEntries - 1 ? mixerword::EndIntoMixByte(r) : mixerword::kAccumulate;
            table[static_cast<std::size_t>(index)] = {coefficient(index), LayoutInputRoute(input, destination)};
        }
    }
    for (int side = 0; side < mixerword::kOutputSides; ++side, ++index) {
        const std::uint32_t kind = side < rows ? mixerword::kKindMix : mixerword::kKindPlayback;
        table[static_cast<std::size_t>(index)] = {coefficient(index),
                                                  mixerword::Route(kind, side, mixerword::OutputByte(side))};
    }
    return table;
}

// The driver's bulk write: the index to 0 once, then a coefficient and a route word per entry.
template <class Card>
void WriteMixerTable(Card& card, const MixerTable& table) {
    card.Write32(reg::kMixerIndex, 0);
    for (const MixerEntry& entry : table) {
        card.Write32(reg::kMixerCoefficient, entry.coefficient);
        card.Write32(reg::kMixerRoute, entry.route);
    }
}

}  // namespace cvboard::testing
