// The mixer table compiled into what running it over a block of frames needs: the rows that store a mix result
// (its level word shows it even when no entry reads it), each a list of terms (source, coefficient), and the one
// entry each output side takes its samples from. Entries that cannot sound (a zero coefficient, no source, a mix
// result channel read before any row end into it), rows ended unused and rows with no term left are left out;
// everything else keeps the table's order.
//
// A row end stores a new value of its mix result channel: the plan gives each row end a slot of its own, and a
// reader takes the slot of the last row end before it into that channel. That is how a frame's order survives
// running each term over a whole block at a time.
#pragma once

#include "board/mixer/mixer_state.h"

#include <array>
#include <cstdint>
#include <vector>

namespace cvboard {

// The sources of a plan: playback channel c is source c, hardware input channel c is kPlanInputs + c, and the
// slot of row r is kPlanSlots + r.
constexpr int kPlanInputs = mixerword::kChannels;
constexpr int kPlanSlots = 2 * mixerword::kChannels;
constexpr int kPlanNoSource = -1;

struct MixTerm {
    int source = kPlanNoSource;
    std::uint32_t coefficient = 0;

    bool operator==(const MixTerm&) const = default;
};

struct MixRow {
    std::vector<MixTerm> terms;  // never empty
    int channel = 0;             // the mix result channel its end stores into

    bool operator==(const MixRow&) const = default;
};

struct MixerPlan {
    std::vector<MixRow> rows;  // in table order; row r stores into slot r
    // Per output side, the entry that writes it last; no source means silence.
    std::array<MixTerm, mixerword::kOutputSides> outputs{};

    bool operator==(const MixerPlan&) const = default;
};

MixerPlan CompileMixerPlan(const MixerTable& table);

}  // namespace cvboard
