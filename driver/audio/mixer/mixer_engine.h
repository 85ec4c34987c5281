// What the mixer parameter table hands to the card's mixer engine: single parameter values with the engine's
// channel numbering, the mixing coefficients of each input channel and sum, output routes and forced output
// mutes. Until the engine that programs the on-board mixer exists, these routines keep what they are given in
// the card's table (the log below) and do the bookkeeping the rest of the driver reads back; the engine takes
// their place with the same signatures.
#pragma once

#include "driver/core/audio_model/channel_groups.h"
#include "driver/core/mixer_table/mixer_coefficients.h"

namespace corvelmk {

struct CardContext;

constexpr int kMixerEngineLogEntries = 64;
constexpr int kEngineLogChannels = 20;
constexpr int kEngineLogSums = 8;
constexpr int kEngineLogOutputs = 6;
// Output source setting of a play pair: the pair itself.
constexpr LONG kSourceSelf = 20;
constexpr LONG kSourceSameIndexRecord = 21;
constexpr LONG kSourceNone = 22;

struct MixerSetCall {
    LONG module;
    LONG engineChannel;
    LONG parameter;
    LONG subIndex;
    LONG value;
};

struct MixerEngineLog {
    MixerSetCall sets[kMixerEngineLogEntries];  // ring: call n is at n % entries
    LONG setCount;                              // every call, including those the ring no longer holds
    ChannelCoefficients channelCoefficients[kEngineLogChannels];  // the last hand-over per input channel
    LONG channelHandOvers[kEngineLogChannels];
    LONG sumCoefficients[kEngineLogSums];
    LONG sumHandOvers[kEngineLogSums];
    LONG sourceCalls;
    // What the clock section asked of the engine.
    LONG configureCalls;   // ConfigureMixer
    ULONG configuredSpeed; // the speed bits of the last ConfigureMixer
    LONG meterRefreshes;   // RefreshMeters
    LONG busMuteCalls;     // ForceMuteBus
    LONG busMuted;         // the last ForceMuteBus
};

// Prepares the log of a new table: nothing recorded.
void ResetMixerEngineLog(MixerEngineLog& log);

// One parameter value for the engine (module, engine channel, parameter, sub-index). No result.
void MixerSet(CardContext& context, LONG module, LONG engineChannel, LONG parameter, LONG subIndex, LONG value);
// The recomputed coefficients of logical input channel 0-19 and of sum 0-7.
void MixerTakeChannelCoefficients(CardContext& context, LONG channel, const ChannelCoefficients& coefficients);
void MixerTakeSumCoefficient(CardContext& context, LONG sum, LONG coefficient);

// Gives play pair `pair` the source setting `source` (0-22), kept as the pair's "Source": kCardNotSupported for a
// record pair, kCardBadArgument for a source outside 0-22 or a pair without a parameter output (channel group 2);
// otherwise the route goes to the engine as the output's "Out_Route" entry and the result is 1.
LONG MixerSetOutputSource(CardContext& context, ChannelPair& pair, LONG source);
// Parameter output 0-5 of a play pair (the play pair of groups 0 and 1, then group 3's play pairs); -1 for others.
LONG ParameterOutputOf(const ChannelPair& pair);
// Forced mute of an output: while on, the engine mutes it; off restores its stored "Out_Mute".
void MixerSetOutputForce(CardContext& context, LONG output, LONG on);

// The clock mode's speed changed (bits 0-1 of register 0x80): the engine lays out its channels for that speed.
void ConfigureMixer(CardContext& context, ULONG speedBits);
// The clock source changed hands: the subscriptions of the card's kept meter block are taken again.
void RefreshMeters(CardContext& context);
// The SyncBus watch mutes (on) or unmutes the mixer's bus channels.
void ForceMuteBus(CardContext& context, LONG on);

// The n-th call still in the ring counted from the oldest, nullptr beyond it.
const MixerSetCall* MixerSetCallAt(const MixerEngineLog& log, LONG n);

}  // namespace corvelmk
