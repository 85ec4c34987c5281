// Output routes: which entries feed each output, the ownership of the stereo mixes, a play pair's "Source" with
// the clock use of its source pair, and the forced mutes that follow the SyncBus.
#include "driver/audio/clock/clock_attach.h"
#include "driver/audio/mixer/mixer_layout.h"
#include "driver/core/context/result_codes.h"
#include "driver/core/mixer_table/mixer_table.h"
#include "driver/core/settings/settings_pair_values.h"

namespace corvelmk {
namespace {

namespace p = cvwire::mixparam;

constexpr LONG kFirstMixSource = 16;
constexpr LONG kLastMixSource = 19;
constexpr LONG kFirstHardwareSource = 8;
constexpr LONG kFirstSyncBusEngineInput = 16;
constexpr LONG kSyncBusChannels = 8;
constexpr ULONG kChannelField = 4096;  // bits 12-15
constexpr ULONG kKindField = 256;      // bits 8-11
constexpr USHORT kHighByte = 0xFF00;

// The route words of engine output `output` fed from channel pair `pairNumber` of `kind`.
void SetOutputWords(MixerEngine& engine, LONG output, LONG pairNumber, USHORT kind) {
    const ULONG channel = 2 * static_cast<ULONG>(((pairNumber % 8) + 8) % 8);  // -1 gives pair 7
    const ULONG destination = static_cast<ULONG>(output) * kDestinationStep;
    const ULONG base = kind * kKindField + destination;
    const LONG left = OutputLeftEntry(engine, output);
    const LONG right = OutputRightEntry(engine, output);
    engine.routes[left] = static_cast<USHORT>(channel * kChannelField + base + kDestinationOutputLeft);
    WriteEntry(engine, left);
    engine.routes[right] = static_cast<USHORT>((channel + 1) * kChannelField + base + kDestinationOutputRight);
    WriteEntry(engine, right);
}

// The destination bytes of mix `mix`'s row ends: into the owner's mix channels, or nowhere.
void SetOwnerWords(MixerEngine& engine, LONG mix, LONG owner) {
    const LONG leftEntry = kRowLength * (2 * mix + 1) - 1;
    const LONG rightEntry = kRowLength * (2 * mix + 2) - 1;
    const USHORT step = static_cast<USHORT>(owner * kDestinationStep);
    const USHORT left = owner == kNoMixOwner ? kDestinationNoOwner : static_cast<USHORT>(step + kDestinationOwnerLeft);
    const USHORT right = owner == kNoMixOwner ? kDestinationNoOwner : static_cast<USHORT>(step + kDestinationOwnerRight);
    engine.routes[leftEntry] = static_cast<USHORT>((engine.routes[leftEntry] & kHighByte) | left);
    WriteEntry(engine, leftEntry);
    engine.routes[rightEntry] = static_cast<USHORT>((engine.routes[rightEntry] & kHighByte) | right);
    WriteEntry(engine, rightEntry);
}

// The first pair of groups 0-3 (record pairs before play pairs) with source number `source`.
ChannelPair* PairWithSource(CardContext& context, LONG source) {
    for (ChannelGroup& group : context.groups) {
        for (LONG i = 0; i < group.recordCount; ++i) {
            if (group.record[i] != nullptr && group.record[i]->sourceId == source) return group.record[i];
        }
        for (LONG i = 0; i < group.playCount; ++i) {
            if (group.play[i] != nullptr && group.play[i]->sourceId == source) return group.play[i];
        }
    }
    return nullptr;
}

// The pair whose clock and channels a source setting names: the play pair itself, the record pair with its index
// in its group, or the first pair with that source number; none for the numbers without a pair (10, 11, 22).
ChannelPair* PairOfSource(CardContext& context, ChannelPair& pair, LONG source) {
    if (source == kSourceSelf) return &pair;
    if (source == kSourceSameIndexRecord) {
        const ChannelGroup* group = pair.group;
        return group != nullptr && pair.index < group->recordCount ? group->record[pair.index] : nullptr;
    }
    return source == kSourceNone ? nullptr : PairWithSource(context, source);
}

// The output's source pair gives up the clock use it took for the output.
void GiveBackClockUse(CardContext& context, const ChannelPair& pair) {
    if (pair.currentInput == kSourceNoInput || context.syncGroup == nullptr) return;
    if (const ChannelPair* previous = PairWithSource(context, pair.currentInput)) {
        ReleaseSource(*context.syncGroup, previous->clockPreference);
    }
}

// Sources 0-19 are routes themselves; the pair itself, its record pair and "none" are not.
LONG RouteOfSource(LONG source) { return source <= kLastMixSource ? source : kNoRoute; }

void RouteOutputTo(CardContext& context, LONG output, LONG source) {
    const LONG route = RouteOfSource(source);
    if (context.mixer != nullptr) {
        MixerTableValue(*context.mixer, {cvwire::kModuleOutputs, output, p::kOutRoute, 0}) = route;
    }
    MixerSet(context, cvwire::kModuleOutputs, EngineOutputOf(output), p::kOutRoute, 0, route);
}

LONG StoredValue(CardContext& context, LONG module, LONG channel, LONG parameter) {
    return context.mixer != nullptr ? MixerTableValue(*context.mixer, {module, channel, parameter, 0}) : 0;
}

}  // namespace

void UpdateRouting(MixerEngine& engine, LONG output) {
    for (LONG k = 0; k <= engine.lastMix; ++k) engine.mixOwners[k] = kNoMixOwner;
    for (LONG i = 0; i <= engine.lastOutput; ++i) {
        const LONG route = engine.outputs[i].route;
        if (route >= kFirstMixSource) {
            const LONG mix = route - kFirstMixSource;
            if (engine.mixOwners[mix] == kNoMixOwner) {
                engine.mixOwners[mix] = i;
                SetOwnerWords(engine, mix, i);
            }
            SetOutputWords(engine, i, engine.mixOwners[mix], kKindMix);
        } else if (i == output) {
            SetOutputWords(engine, i, route, route >= kFirstHardwareSource ? kKindHardwareInput : kKindPlayback);
        }
    }
    for (LONG k = 0; k <= engine.lastMix; ++k) {
        if (engine.mixOwners[k] == kNoMixOwner) SetOwnerWords(engine, k, kNoMixOwner);
    }
}

LONG ParameterOutputOf(const ChannelPair& pair) {
    if (pair.direction != kPairPlay || pair.group == nullptr) return -1;
    switch (pair.group->index) {
        case 0:
        case 1:
            return pair.index == 0 ? pair.group->index : -1;
        case 3:
            return 2 + pair.index;
        default:
            return -1;  // group 2's play pairs feed no output of their own
    }
}

LONG SetOutputSource(ChannelPair& pair, LONG source) {
    if (pair.direction != kPairPlay) return kCardNotSupported;
    if (static_cast<ULONG>(source) >= static_cast<ULONG>(kSourceCount)) return kCardBadArgument;
    const LONG output = ParameterOutputOf(pair);
    if (output < 0) return kCardBadArgument;
    CardContext& context = *pair.card;
    if (source >= kFirstMixSource && source <= kLastMixSource) {
        // A mix: the clock use stays until the next source that is a pair.
        RouteOutputTo(context, output, source);
    } else {
        if (pair.group != nullptr && pair.group->valuesLoaded != 0) GiveBackClockUse(context, pair);
        ChannelPair* from = PairOfSource(context, pair, source);
        const LONG target = from != nullptr ? from->sourceId : source;
        // A source without a pair, or whose clock cannot be used, still gets the route, without a clock use.
        const bool used = from != nullptr && context.syncGroup != nullptr &&
                          UseSource(*context.syncGroup, from->clockPreference) == 1;
        pair.currentInput = used ? target : kSourceNoInput;
        RouteOutputTo(context, output, target);
    }
    PairSettings& settings = SettingsOfPair(pair);
    if (source != settings.source) {
        settings.source = source;
        for (MeterSlot& slot : pair.meterSlots) {
            if (slot.used != 0) slot.changed = 1;
        }
    }
    return kCardGood;
}

void SetOutputForce(CardContext& context, LONG output, LONG on) {
    MixerTable* table = context.mixer;
    const LONG engineOutput = EngineOutputOf(output);
    if (table == nullptr || engineOutput < 0) return;
    table->outputForced[output] = on != 0 ? 1 : 0;
    const LONG storedMute = StoredValue(context, cvwire::kModuleOutputs, output, p::kOutMute);
    MixerSet(context, cvwire::kModuleOutputs, engineOutput, p::kOutMute, 0, (on != 0 || storedMute != 0) ? 1 : 0);
}

void ForceMuteBus(CardContext& context, LONG on) {
    const LONG force = on != 0 ? 1 : 0;
    for (LONG i = 0; i < kSyncBusChannels; ++i) {
        const LONG channel = kFirstSyncBusChannel + i;
        ChannelMeterRecord& record = context.meters.channels[channel];
        record.force = force;
        RecomputeChannelCoefficients(context, channel);  // the mute flag: forced, or the stored "Chn_Mute"
        MixerSet(context, cvwire::kModuleChannels, kFirstSyncBusEngineInput + i, p::kChnMute, 0, record.mute);
    }
    if (context.mixer == nullptr) return;
    for (LONG output = 0; output < kMixerOutputs; ++output) {
        if (context.mixer->outputFedFromBus[output] != 0) SetOutputForce(context, output, force);
    }
}

}  // namespace corvelmk
