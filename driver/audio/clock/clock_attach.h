// How an opening pair takes the card's clock, and gives it back when it closes.
#pragma once

#include "driver/core/context/card_context.h"

namespace corvelmk {

// Pair-open outcomes of the clock.
constexpr LONG kPairRateHeld = -51;         // the clock is held at another rate (returned in `rate`)
constexpr LONG kPairClockUnavailable = -62; // the clock source cannot be taken

// Counts the pair on the sync group's current source (the internal clock until another is selected) at `rate`
// (0: whatever the source runs at, returned in `rate`). 1, kPairRateHeld or kPairClockUnavailable.
LONG AttachClock(ChannelPair& pair, ULONG& rate);
// Takes the pair off its source.
void DetachClock(ChannelPair& pair);
// The rate of the sync group's current source; 0 when there is none.
ULONG CurrentClockRate(const CardContext& context);
// The source's first user waits until the source reports the rate it was set to.
void WaitForClockRate(ChannelPair& pair);

}  // namespace corvelmk
