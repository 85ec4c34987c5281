// How an opening pair takes the card's clock and gives it back when it closes, and how meter subscriptions and
// output sources borrow it.
#pragma once

#include "driver/core/context/card_context.h"

namespace corvelmk {

// Pair-open outcomes of the clock.
constexpr LONG kPairRateHeld = -51;         // the clock is held at another rate (returned in `rate`)
constexpr LONG kPairClockUnavailable = -62; // the clock source cannot be taken

// Counts the pair on the source ChooseSource gives for `rate` (0: whatever the source runs at), setting the
// source's rate or switching the group to it where no other user is in the way. 1, kPairRateHeld (the held rate
// returned in `rate`) or kPairClockUnavailable.
LONG AttachClock(ChannelPair& pair, ULONG& rate);
// Takes the pair off its source; the last user returns the source to the default rate unless the card keeps it.
void DetachClock(ChannelPair& pair);
// A meter subscription or an output source uses the group's clock with `preference`: 1, or 0 when the
// preference cannot be had.
LONG UseSource(SyncGroup& group, LONG preference);
void ReleaseSource(SyncGroup& group, LONG preference);
// The source's first user waits (at most 300 ms) until the source reports the rate it was set to.
void WaitForClockRate(ChannelPair& pair);

}  // namespace corvelmk
