// The card's mixer engine as the rest of the driver calls it: the parameter values the mixer parameter table hands
// over, the layout of the on-board table for the card's speed, output routes with the clock use of their source,
// forced mutes, and the level meters with their subscriptions. The engine's records are the card context's
// (core/audio_model/mixer_model.h); callers hold the card's mixer mutex unless said otherwise.
#pragma once

#include "driver/core/context/card_context.h"

namespace corvelmk {

// Output source settings of a play pair beyond the source numbers 0-19.
constexpr LONG kSourceSelf = 20;             // the play pair itself
constexpr LONG kSourceSameIndexRecord = 21;  // the record pair with the same index in the same group
constexpr LONG kSourceNone = kSourceNoInput;
constexpr LONG kSourceCount = 23;
// A meter subscription whose pair's clock could not be used.
constexpr LONG kMeterClockRefused = -62;

// Fixed tables, no layout (position 0), no solo, no mix owners; the meter records' level words and the
// reference cookie. Context construction, before anything else uses the engine.
void InitMixer(CardContext& context);

// One parameter value with the engine's channel numbering: module 0 inputs 0-23, 1 sums 0-7, 2 outputs 0-7.
// Updates the records and writes the entries it affects; anything outside the position's limits is ignored.
void MixerSet(CardContext& context, LONG module, LONG engineChannel, LONG parameter, LONG subIndex, LONG value);

// The speed bits of the clock mode changed: lays the table out for `position` (1-3), writes all of it and, on a
// running card, sets every mixer parameter again so the routes and volumes come back.
void ConfigureMixer(CardContext& context, ULONG position);

// Parameter output 0-5 of a play pair (the play pair of groups 0 and 1, then group 3's play pairs); -1 for others.
LONG ParameterOutputOf(const ChannelPair& pair);
// Gives play pair `pair` the source setting `source` (0-22): routes its output and takes the source pair's
// clock. 1; kCardNotSupported for a record pair; kCardBadArgument for a source outside 0-22 or a pair without
// an output.
LONG SetOutputSource(ChannelPair& pair, LONG source);
// Forced mute of parameter output 0-5: while on, the output is muted; off restores its stored "Out_Mute".
void SetOutputForce(CardContext& context, LONG output, LONG on);
// The SyncBus watch mutes (1) or releases (0) logical channels 12-19 and the outputs they feed.
void ForceMuteBus(CardContext& context, LONG on);

// Reads the level words and computes the meters of subscribed pairs and sums (every fourth periodic run).
void UpdateLevels(CardContext& context);

// The meter block requests: `in` and `out` are 1736-byte blocks, which may be the same memory. Each answers
// with result 1 in the out block.
void RefreshMeters(CardContext& context, PUCHAR in, PUCHAR out);
void ReleaseMeters(CardContext& context, PUCHAR in, PUCHAR out);
void ReadMeters(CardContext& context, PUCHAR in, PUCHAR out);
// The card's clock changed hands: the kept block's subscriptions are taken again. Takes the mixer mutex itself.
void RefreshKeptMeters(CardContext& context);
// The file `owner` is leaving: every slot its requests took goes back (with the clock uses they borrowed), and
// the kept block asks for none of them any more. Takes the mixer mutex itself; null changes nothing.
void ReleaseMetersOf(CardContext& context, PVOID owner);

}  // namespace corvelmk
