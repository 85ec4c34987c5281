/*
 * Builds the card's four channel groups from a constant table whose rows give each group's first
 * channel, pair counts per direction, two rate windows and optional start routine. Each pair is a
 * zeroed non-paged allocation pointing back to its card and group, carrying its channel and
 * display name.
 */
#include "driver/core/channel_groups.h"

#include "driver/core/card_context.h"

namespace corvelmk {
namespace {

constexpr LONG kChannelsPerCard = 12;
constexpr char kPairNamePrefix[] = "Corvel MK ";

// Appends the decimal digits of `value`; returns the new length (stops at the buffer's end).
int AppendDecimal(CHAR (&name)[kPairNameChars], int at, ULONG value) {
    // Ten places hold any ULONG, whose largest value 4294967295 has ten digits.
    CHAR digits[10];
    int count = 0;
    // A do-while so that zero still yields the single digit '0'.
    do {
        digits[count++] = static_cast<CHAR>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0 && at < kPairNameChars - 1) name[at++] = digits[--count];
    return at;
}

ChannelPair* CreatePair(CardContext& context, ChannelGroup& group, LONG direction, LONG index) {
    auto* pair = static_cast<ChannelPair*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ChannelPair), kTagChannelPair));
    if (pair == nullptr) return nullptr;
    RtlZeroMemory(pair, sizeof(ChannelPair));
    pair->card = &context;
    pair->direction = direction;
    pair->index = index;
    // Pairs take consecutive stereo channels, e.g. group 3 (base 8) record pair 2 gets channel 12.
    pair->channel = group.row->channelBase + 2 * index;
    pair->group = &group;
    FormatPairName(context.cardNumber, pair->channel, pair->name);
    return pair;
}

}  // namespace

const ChannelGroupTableRow ChannelGroupTable[kChannelGroups] = {
    {0, 1, 1, {6000, 212000}, {6000, 192000}, StartAnalogGroup},
    {2, 1, 1, {28000, 212000}, {32000, 192000}, StartAesGroup},
    {4, 0, 2, {1800, 272000}, {1800, 272000}, nullptr},
    {8, 4, 4, {1800, 272000}, {1800, 272000}, StartMixerGroup},
};

void FormatPairName(LONG cardNumber, LONG channel, CHAR (&name)[kPairNameChars]) {
    int at = 0;
    for (const char c : kPairNamePrefix) {
        if (c == 0) break;
        name[at++] = c;
    }
    // For card 1, channel 8: 12 x 1 + 8 + 1 = 21, giving "Corvel MK 21-22".
    const auto first = static_cast<ULONG>(kChannelsPerCard * cardNumber + channel + 1);
    at = AppendDecimal(name, at, first);
    if (at < kPairNameChars - 1) name[at++] = '-';
    at = AppendDecimal(name, at, first + 1);
    name[at] = 0;
}

BOOLEAN CreateChannelGroups(CardContext& context) {
    for (int g = 0; g < kChannelGroups; ++g) {
        ChannelGroup& group = context.groups[g];
        group.index = g;
        group.row = &ChannelGroupTable[g];
        for (LONG i = 0; i < group.row->recordPairs; ++i) {
            group.record[i] = CreatePair(context, group, kPairRecord, i);
            if (group.record[i] == nullptr) return FALSE;
            // The count rises only after a successful allocation, so after a failure
            // DestroyChannelGroups frees just the pairs that exist.
            group.recordCount = i + 1;
        }
        for (LONG i = 0; i < group.row->playPairs; ++i) {
            group.play[i] = CreatePair(context, group, kPairPlay, i);
            if (group.play[i] == nullptr) return FALSE;
            group.playCount = i + 1;
        }
    }
    return TRUE;
}

void DestroyChannelGroups(CardContext& context) {
    for (ChannelGroup& group : context.groups) {
        for (LONG i = 0; i < group.recordCount; ++i) ExFreePoolWithTag(group.record[i], kTagChannelPair);
        for (LONG i = 0; i < group.playCount; ++i) ExFreePoolWithTag(group.play[i], kTagChannelPair);
        // Zeroed counts make a repeated destroy free nothing.
        group.recordCount = 0;
        group.playCount = 0;
    }
}

}  // namespace corvelmk
