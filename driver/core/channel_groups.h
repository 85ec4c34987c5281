// The card's four interfaces (channel groups) and their stereo channel pairs, as far as the hardware start
// needs them: names, positions, the AES output's chip-select-16 register cache and converter flags. The
// streaming state of a pair comes with the audio path.
#pragma once

#include "driver/platform/wdm.h"

namespace corvelmk {

struct CardContext;
struct ChannelGroup;

constexpr ULONG kTagChannelPair = PoolTag("UNIP");

constexpr int kChannelGroups = 4;
constexpr int kMaxPairsPerDirection = 4;
constexpr int kPairNameChars = 64;
// Registers of the chip on chip select 16 that are written through the cache (register numbers 0-31).
constexpr int kChip16CacheRegisters = 32;

enum PairDirection : LONG { kPairRecord = 0, kPairPlay = 1 };

struct ChannelPair {
    CardContext* card;
    LONG direction;  // PairDirection
    LONG index;      // position in its group's list of this direction
    LONG channel;    // group channel base + 2 x index
    CHAR name[kPairNameChars];  // "Corvel MK 1-2": also the prefix of the pair's registry values
    ChannelGroup* group;
    // AES (group 1) pairs only.
    UCHAR chip16Cache[kChip16CacheRegisters];  // last byte sent per register of the chip on select 16
    LONG formatBit;        // output pairs: the output format bit sent in bit 1 of cached register 0
    LONG converterActive;  // input pairs: the sample-rate converter is in use
};

struct ChannelGroup;
// A group's start routine, run at hardware start. Returns a card result code.
using GroupStartRoutine = int (*)(CardContext& context, ChannelGroup& group);

struct ChannelGroupTableRow {
    LONG channelBase;
    LONG recordPairs;
    LONG playPairs;
    ULONG rateWindowA[2];  // lowest and highest rate, Hz
    ULONG rateWindowB[2];
    GroupStartRoutine start;  // null: the group has no start routine
};

extern const ChannelGroupTableRow ChannelGroupTable[kChannelGroups];

struct ChannelGroup {
    LONG index;
    const ChannelGroupTableRow* row;
    LONG recordCount;
    LONG playCount;
    ChannelPair* record[kMaxPairsPerDirection];
    ChannelPair* play[kMaxPairsPerDirection];
    LONG present;  // set when the hardware start found the card good
    LONG started;  // set by the group's start routine
};

// Builds the four groups and allocates their pairs (record pairs, then play pairs, per group). FALSE when an
// allocation fails; what was built stays for DestroyChannelGroups.
BOOLEAN CreateChannelGroups(CardContext& context);
void DestroyChannelGroups(CardContext& context);

// "Corvel MK", a blank and the pair's two channel numbers 12 x card + channel + 1 and + 2 joined by "-".
void FormatPairName(LONG cardNumber, LONG channel, CHAR (&name)[kPairNameChars]);

// The start routines of the groups.
int StartAnalogGroup(CardContext& context, ChannelGroup& group);  // group 0
int StartAesGroup(CardContext& context, ChannelGroup& group);     // group 1
int StartMixerGroup(CardContext& context, ChannelGroup& group);   // group 3

}  // namespace corvelmk
