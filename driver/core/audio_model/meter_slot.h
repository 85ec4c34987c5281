// One level-meter subscription: the maxima of a stereo channel's levels between two reads. Every pair and every
// stereo mix holds sixteen of them.
#pragma once

#include "driver/platform/wdm.h"

namespace corvelmk {

constexpr int kMeterSlotsPerOwner = 16;

struct MeterSlot {
    LONG used;
    LONG result;  // 1, or kMeterClockRefused when the pair's clock could not be used
    LONG state;
    LONG changed;
    LONG clip[2];  // [0] left, [1] right
    LONG input[2];
    LONG send[2];
    LONG postGain[2];
    LONG postFader[2];
    // The file whose meter request took the slot (its cleanup gives the slot back); null for the card's own.
    PVOID owner;
};

}  // namespace corvelmk
