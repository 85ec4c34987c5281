#include "driver/core/audio_model/channel_groups.h"

#include "driver/core/context/card_context.h"
#include "driver/core/audio_model/dma_engine.h"
#include "driver/audio/pairs/pair_operations.h"
#include "driver/audio/conversion/sample_conversion.h"

namespace corvelmk {
namespace {

constexpr LONG kChannelsPerCard = 12;
constexpr char kPairNamePrefix[] = "Corvel MK ";

// Appends the decimal digits of `value`; returns the new length (stops at the buffer's end).
int AppendDecimal(CHAR (&name)[kPairNameChars], int at, ULONG value) {
    CHAR digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<CHAR>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0 && at < kPairNameChars - 1) name[at++] = digits[--count];
    return at;
}

// The level words of playback channels start at 0, those of hardware input channels at 32.
constexpr LONG kRecordLevelBase = 32;
// Record pairs' source numbers start at 8.
constexpr LONG kRecordSourceBase = 8;
// First logical mixer channel of each group's record and play pairs (channels 0-3 are the analog and AES inputs,
// 4-11 the playback pairs of groups 0-2, 12-19 the TDM inputs); the TDM outputs have none.
constexpr LONG kRecordMixerChannel[kChannelGroups] = {0, 2, kNoMixerChannel, 12};
constexpr LONG kPlayMixerChannel[kChannelGroups] = {4, 6, 8, kNoMixerChannel};

// Where the pair sits in the mixer: source number, first mixer channel and level word follow from its channels.
void SetMixerIdentity(ChannelPair& pair, const ChannelGroup& group) {
    const bool play = pair.direction == kPairPlay;
    pair.sourceId = (play ? 0 : kRecordSourceBase) + pair.channel / 2;
    pair.levelIndex = (play ? 0 : kRecordLevelBase) + pair.channel;
    const LONG first = play ? kPlayMixerChannel[group.index] : kRecordMixerChannel[group.index];
    pair.mixerChannel = first == kNoMixerChannel ? kNoMixerChannel : first + pair.offset;
    pair.currentInput = kSourceNoInput;
}

ChannelPair* CreatePair(CardContext& context, ChannelGroup& group, LONG direction, LONG index) {
    auto* pair = static_cast<ChannelPair*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ChannelPair), kTagChannelPair));
    if (pair == nullptr) return nullptr;
    RtlZeroMemory(pair, sizeof(ChannelPair));
    pair->card = &context;
    pair->direction = direction;
    pair->index = index;
    pair->offset = 2 * index;
    pair->channel = group.channelBase + pair->offset;
    pair->group = &group;
    pair->engine = context.dmaEngine;
    FormatPairName(context.cardNumber, pair->channel, pair->name);
    const bool play = direction == kPairPlay;
    pair->clockPreference = play ? group.playClockPreference : group.recordClockPreference;
    pair->dmaChannel = play ? kPlayDmaChannelBase + pair->channel : pair->channel;
    pair->enableSlot = play ? kSlotPlayEnable : kSlotRecordEnable;
    pair->enableBits = 3u << (static_cast<ULONG>(pair->channel) % 32);
    pair->prepare = play ? PreparePlay : PrepareRecord;
    pair->close = play ? ClosePlay : CloseRecord;
    SetMixerIdentity(*pair, group);
    return pair;
}

}  // namespace

// Record pairs of the AES interface prefer the internal clock (source 0), those of the TDM interface the SyncBus
// (source 3); no other pair has a preference.
const ChannelGroupTableRow ChannelGroupTable[kChannelGroups] = {
    {0, 1, 1, {6000, 212000}, {6000, 192000}, kNoClockPreference, kNoClockPreference, StartAnalogGroup},
    {2, 1, 1, {28000, 212000}, {32000, 192000}, 0, kNoClockPreference, StartAesGroup},
    {4, 0, 2, {1800, 272000}, {1800, 272000}, kNoClockPreference, kNoClockPreference, nullptr},
    {8, 4, 4, {1800, 272000}, {1800, 272000}, 3, kNoClockPreference, StartMixerGroup},
};

void FormatPairName(LONG cardNumber, LONG channel, CHAR (&name)[kPairNameChars]) {
    int at = 0;
    for (const char c : kPairNamePrefix) {
        if (c == 0) break;
        name[at++] = c;
    }
    const auto first = static_cast<ULONG>(kChannelsPerCard * cardNumber + channel + 1);
    at = AppendDecimal(name, at, first);
    if (at < kPairNameChars - 1) name[at++] = '-';
    at = AppendDecimal(name, at, first + 1);
    name[at] = 0;
}

BOOLEAN CreateChannelGroups(CardContext& context) {
    for (int g = 0; g < kChannelGroups; ++g) {
        ChannelGroup& group = context.groups[g];
        const ChannelGroupTableRow& row = ChannelGroupTable[g];
        group.index = g;
        group.row = &row;
        group.channelBase = row.channelBase;
        group.minBytesPerSample = kMinBytesPerSample;
        group.maxBytesPerSample = kMaxBytesPerSample;
        group.recordRateMin = row.recordRates[0];
        group.recordRateMax = row.recordRates[1];
        group.playRateMin = row.playRates[0];
        group.playRateMax = row.playRates[1];
        group.recordClockPreference = row.recordClockPreference;
        group.playClockPreference = row.playClockPreference;
        group.silence = SilenceRing;
        for (LONG i = 0; i < row.recordPairs; ++i) {
            group.record[i] = CreatePair(context, group, kPairRecord, i);
            if (group.record[i] == nullptr) return FALSE;
            group.recordCount = i + 1;
            if (context.dmaEngine != nullptr) AddEnginePair(*context.dmaEngine, *group.record[i]);
        }
        for (LONG i = 0; i < row.playPairs; ++i) {
            group.play[i] = CreatePair(context, group, kPairPlay, i);
            if (group.play[i] == nullptr) return FALSE;
            group.playCount = i + 1;
            if (context.dmaEngine != nullptr) AddEnginePair(*context.dmaEngine, *group.play[i]);
        }
    }
    return TRUE;
}

void DestroyChannelGroups(CardContext& context) {
    if (context.dmaEngine != nullptr) context.dmaEngine->pairCount = 0;
    for (ChannelGroup& group : context.groups) {
        for (LONG i = 0; i < group.recordCount; ++i) ExFreePoolWithTag(group.record[i], kTagChannelPair);
        for (LONG i = 0; i < group.playCount; ++i) ExFreePoolWithTag(group.play[i], kTagChannelPair);
        group.recordCount = 0;
        group.playCount = 0;
    }
}

}  // namespace corvelmk
