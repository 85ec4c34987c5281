// The level computation of the periodic work: the card's level words and clip flags, each subscribed channel's
// input, post-gain and post-fader levels and its sends, and the sums' levels before and after their volumes.
#include "driver/audio/clock/clock_switch.h"
#include "driver/audio/mixer/mixer_engine.h"
#include "driver/core/hardware/register_slots.h"
#include "driver/core/mixer_table/mixer_table.h"

namespace corvelmk {
namespace {

// The level data register is masked to 16 bits, so each stored level word lies in 0..65535.
constexpr ULONG kLevelMask = 0xFFFF;
// Bits 13 and 14 of the control register give the clip flags of channel records 0 and 1; no other
// record's clip is set from the card.
constexpr ULONG kClipLeftBit = 1u << 13;
constexpr ULONG kClipRightBit = 1u << 14;
// A sum total above this is reported as 65536, both before and after the sum's volume.
constexpr LONG kLevelCeiling = 65536;
// State given to slots of a record pair that is not on its preferred clock; their input, clip and
// send are zeroed instead of accumulated.
constexpr LONG kStateNotOnItsClock = -49;

LONG Max(LONG a, LONG b) { return a > b ? a : b; }
// Adds 0.5 and truncates toward zero, so 2.5 becomes 3 and 2.4 becomes 2.
LONG Rounded(double x) { return static_cast<LONG>(x + 0.5); }

// The channel's coefficient for sum k: master left, master right, buses 0-5.
LONG CoefficientForSum(const ChannelCoefficients& c, int k) {
    // No range check: k must lie in 0..kMixerSumVolumes-1. For example, k = 5 reads bus[3].
    return k == 0 ? c.masterLeft : k == 1 ? c.masterRight : c.bus[k - 2];
}

// Each word is selected by writing its index to the index slot before reading the data slot, so
// the write-then-read order per index must hold.
void ReadLevelWords(CardContext& context) {
    for (int i = 0; i < kLevelWords; ++i) {
        WriteRegisterSlot(context, kSlotLevelIndex, static_cast<ULONG>(i));
        context.levelWords[i] = ReadRegisterSlot(context, kSlotLevelData) & kLevelMask;
    }
    ++context.poll.levelReads;
    const ULONG control = ReadRegisterSlot(context, kSlotControl);
    context.meters.channels[0].clip = (control & kClipLeftBit) != 0 ? 1 : 0;
    context.meters.channels[1].clip = (control & kClipRightBit) != 0 ? 1 : 0;
}

// A record pair meters while it runs on the clock it prefers (or prefers none); a play pair while it plays.
LONG StateOf(const CardContext& context, const ChannelPair& pair) {
    // A play pair gives 1 only when running and not paused, and 0 otherwise. A record pair with a
    // clock preference but no sync group is treated as off its clock.
    if (pair.direction == kPairPlay) return pair.running != 0 && pair.paused == 0 ? 1 : 0;
    const SyncGroup* group = context.syncGroup;
    if (pair.clockPreference == kNoPreference) return 1;
    if (group == nullptr) return kStateNotOnItsClock;
    if (EffectivePreference(*group, pair.clockPreference) == kNoPreference) return 1;
    return pair.clockPreference == group->currentSource ? 1 : kStateNotOnItsClock;
}

// Computes one mixer channel's levels and folds them into each used slot of the pair as running
// maxima, which ReadMeters later reads out and clears.
void UpdateChannel(CardContext& context, ChannelPair& pair, LONG channel, LONG state) {
    ChannelMeterRecord& record = context.meters.channels[channel];
    const int side = channel % 2;
    LONG input = 0;
    // Without state 1, or with force set, the input stays 0 and postGain and postFader keep their
    // old values. For example, input 1000, gain 0.5 and masterVolume 0.8 give postGain 500 and
    // postFader 400, or postFader 0 when muted.
    if (state == 1 && record.force == 0) {
        // The modulo keeps a large levelIndex inside levelWords.
        input = static_cast<LONG>(context.levelWords[static_cast<ULONG>(record.levelIndex) % kLevelWords]);
        record.postGain = Rounded(input * record.gain);
        record.postFader = record.mute != 0 ? 0 : Rounded(input * record.gain * record.masterVolume);
    }
    record.inputLevel = input;
    for (int k = 0; k < kMixerSumVolumes; ++k) {
        // A 64-bit product keeps a coefficient times a level up to 65535 from overflowing; a
        // coefficient equal to kCoefficientUnity yields a send equal to the input.
        const LONGLONG product = static_cast<LONGLONG>(CoefficientForSum(record.coefficients, k)) * input;
        record.sends[k] = static_cast<LONG>(product / kCoefficientUnity);
    }
    for (MeterSlot& slot : pair.meterSlots) {
        if (slot.used == 0) continue;
        slot.state = state;
        if (state == 1) {
            slot.input[side] = Max(slot.input[side], input);
            slot.postGain[side] = Max(slot.postGain[side], record.postGain);
            slot.postFader[side] = Max(slot.postFader[side], record.postFader);
            slot.clip[side] = record.clip;
            // Side 0 takes sends[0] (master left) and side 1 takes sends[1] (master right).
            slot.send[side] = Max(slot.send[side], record.sends[side]);
        } else {
            // postGain and postFader are left as they were.
            slot.input[side] = slot.clip[side] = slot.send[side] = 0;
        }
    }
}

void UpdateDirect(CardContext& context, ChannelPair& pair, LONG state) {
    for (MeterSlot& slot : pair.meterSlots) {
        if (slot.used == 0) continue;
        slot.state = state;
        for (int side = 0; side < 2; ++side) {
            // Two consecutive level words from the pair's levelIndex; with levelIndex
            // kLevelWords-1, side 1 wraps to word 0. A state other than 1 contributes 0, so
            // earlier maxima remain.
            const LONG index = (pair.levelIndex + side) % kLevelWords;
            const LONG level = state == 1 ? static_cast<LONG>(context.levelWords[index]) : 0;
            slot.input[side] = Max(slot.input[side], level);
        }
    }
}

void UpdatePair(CardContext& context, ChannelPair* pair, bool any) {
    // Pairs without subscriptions are still updated while any stereo mix is subscribed, because
    // UpdateSum adds the sends of every active channel record.
    if (pair == nullptr || (!any && pair->slotCount <= 0)) return;
    const LONG state = StateOf(context, *pair);
    if (pair->mixerChannel == kNoMixerChannel) {
        UpdateDirect(context, *pair, state);
        return;
    }
    UpdateChannel(context, *pair, pair->mixerChannel, state);
    UpdateChannel(context, *pair, pair->mixerChannel + 1, state);
}

void UpdateSum(CardContext& context, LONG sum) {
    const MeterData& meters = context.meters;
    // While any channel is soloed, the two master sums (0 and 1) count only soloed channels; bus
    // sums count all active channels.
    const LONG soloCount = context.mixer != nullptr ? context.mixer->soloCount : 0;
    ULONG total = 0;
    for (const ChannelMeterRecord& record : meters.channels) {
        if (record.active == 0) continue;
        if (sum < 2 && soloCount > 0 && record.solo == 0) continue;
        total += static_cast<ULONG>(record.sends[sum]);
    }
    // Without a mixer the coefficient is 0, so the post-volume level is 0 while the pre-volume
    // level is still reported.
    const ULONG coefficient = context.mixer != nullptr ? static_cast<ULONG>(context.mixer->sumCoefficients[sum]) : 0;
    const ULONG ceiling = kLevelCeiling;
    const auto level = static_cast<LONG>(total < ceiling ? total : ceiling);
    // For example, a total of 1000 and a coefficient of half of kCoefficientUnity give 500.
    const ULONG scaled = total * coefficient / kCoefficientUnity;  // unsigned 32-bit, as the card's meters do
    const auto after = static_cast<LONG>(scaled < ceiling ? scaled : ceiling);
    // Sums 2m and 2m+1 feed mix m's slots, with the even sum on side 0.
    const int side = sum % 2;
    for (MeterSlot& slot : context.meters.mixes[sum / 2].slots) {
        if (slot.used == 0) continue;
        // Sum slots are always marked state 1, regardless of any pair's clock.
        slot.state = 1;
        slot.input[side] = Max(slot.input[side], level);
        slot.send[side] = Max(slot.send[side], after);
    }
}

}  // namespace

void UpdateLevels(CardContext& context) {
    // Level words are read first because both channel and direct updates read them, and channel
    // sends must be current before the sums add them.
    ReadLevelWords(context);
    bool any = false;
    for (const MixMeterGroup& group : context.meters.mixes) any = any || group.count > 0;
    for (ChannelGroup& group : context.groups) {
        for (LONG i = 0; i < group.recordCount; ++i) UpdatePair(context, group.record[i], any);
        for (LONG i = 0; i < group.playCount; ++i) UpdatePair(context, group.play[i], any);
    }
    for (LONG mix = 0; mix < kStereoMixes; ++mix) {
        if (context.meters.mixes[mix].count <= 0) continue;
        UpdateSum(context, 2 * mix);
        UpdateSum(context, 2 * mix + 1);
    }
}

}  // namespace corvelmk
