// The card's four interfaces (channel groups: analog, AES, group 2, TDM) and their stereo channel pairs, with
// every field the audio path works on: names, channel positions, DMA slots, enable bits, clock preferences,
// the AES output's chip-select-16 register cache and converter flags. Here they are built with their constant
// fields and routines; what clients do with them is in pair_operations.h.
#pragma once

#include "driver/core/audio_model/meter_slot.h"
#include "driver/core/audio_model/stream_format.h"
#include "driver/platform/wdm.h"

namespace corvelmk {

struct CardContext;
struct ChannelGroup;
struct ChannelPair;
struct DmaEngine;

constexpr ULONG kTagChannelPair = PoolTag("UNIP");

constexpr int kChannelGroups = 4;
constexpr int kMaxPairsPerDirection = 4;
constexpr int kPairNameChars = 64;
// Registers of the chip on chip select 16 that are written through the cache (register numbers 0-31).
constexpr int kChip16CacheRegisters = 32;
// A pair without a clock preference.
constexpr LONG kNoClockPreference = 255;
// Channel group 1 is the AES digital interface: its input pairs may use the sample-rate converter, its output
// pairs carry the digital output's channel status.
constexpr LONG kAesGroup = 1;
// Play channels use the DMA channel areas from 32 on.
constexpr LONG kPlayDmaChannelBase = 32;
// Samples of 1 to 4 bytes in every group.
constexpr LONG kMinBytesPerSample = 1;
constexpr LONG kMaxBytesPerSample = 4;

enum PairDirection : LONG { kPairRecord = 0, kPairPlay = 1 };

// The source number "none": a play pair whose output uses no pair's clock.
constexpr LONG kSourceNoInput = 22;
constexpr LONG kNoMixerChannel = -1;

// The pair's routines; the audio path installs them when a client opens the pair.
// Moves `frames` frames between the client bytes at *client and the pair's ring position; advances both.
using PairConvertRoutine = void (*)(ChannelPair& pair, PUCHAR* client, LONG frames);
// Writes `frames` frames of silence from the ring word *at on; advances *at (wrapping in the pair's area).
using PairSilenceRoutine = void (*)(ChannelPair& pair, PULONG* at, LONG frames);
using PairPumpRoutine = void (*)(ChannelPair& pair);
using PairPrepareRoutine = void (*)(ChannelPair& pair);
using PairCloseRoutine = void (*)(ChannelPair& pair);
// The stream that owns the pair learns that the pump moved its frames.
using PairNotifyRoutine = void (*)(PVOID owner);

struct ChannelPair {
    CardContext* card;
    LONG direction;  // PairDirection
    LONG index;      // position in its group's list of this direction
    LONG offset;     // 2 x index
    LONG channel;    // group channel base + offset
    CHAR name[kPairNameChars];  // "Corvel MK 1-2": also the prefix of the pair's registry values
    ChannelGroup* group;
    DmaEngine* engine;
    LONG clockPreference;  // a clock source index, or kNoClockPreference
    LONG open;
    LONG ready;
    LONG running;
    LONG paused;
    StreamFormat format;  // copied at open
    LONG fillBudget;  // frames ahead in the ring that silence may still overwrite, 0-L
    LONG streamChannels;
    PULONG ringStart;
    PULONG ringPosition;
    LONG framesToWrap;
    PULONG silencePosition;
    ULONGLONG totalFrames;  // frames pumped since the last stop
    ULONGLONG missedBlocks;  // blocks dropped while the pair moved frames, since the card started or a reset
    LONG reposition;
    LONG framesPending;  // may be negative for a record pair after a resume
    PUCHAR clientBase;
    PUCHAR clientPointer;
    ULONG clientSize;
    LONG clientBlockAlign;
    LONG direct;  // the client moves the data itself (low-latency clients map the ring)
    LONG wdmUse;
    PVOID owner;  // the stream that offers Notify
    PairNotifyRoutine notify;
    LONG wdmMark;
    PairConvertRoutine convert;
    PairSilenceRoutine silence;
    PairPumpRoutine pump;
    PairPrepareRoutine prepare;
    PairCloseRoutine close;
    LONG dmaChannel;   // record: channel; play: 32 + channel
    LONG enableSlot;   // register slot of the channel-enable register of the pair's direction
    ULONG enableBits;  // 3 << (channel mod 32)
    LONG enableCount;  // reasons that keep the enable bits set
    ULONG appliedEnableBits;  // what the pair set in the register: its own bits and those of a multichannel stream
    // AES (group 1) pairs only.
    UCHAR chip16Cache[kChip16CacheRegisters];  // last byte sent per register of the chip on select 16
    LONG formatBit;        // output pairs: the output format bit sent in bit 1 of cached register 0
    LONG converterActive;  // input pairs: the sample-rate converter is in use
    // The mixer and the meters.
    LONG sourceId;      // the pair's own source number (output routes, "Source" settings)
    LONG currentInput;  // play pairs: the source number whose clock the pair's output uses, kSourceNoInput if none
    LONG mixerChannel;  // the pair's first logical mixer channel, or kNoMixerChannel
    LONG levelIndex;    // the level word of the pair's left channel
    LONG slotCount;     // used meter slots
    MeterSlot meterSlots[kMeterSlotsPerOwner];
    // The driver-wide list of pairs that low-latency clients choose from (driver/core/asio): the link, the
    // handle clients name the pair by (0 while unlisted), its channel identifier, and the client it is
    // attached to (null when free).
    LIST_ENTRY asioLink;
    ULONGLONG asioHandle;
    ULONG asioIdentifier;
    PVOID asioClient;
};

// A group's start routine, run at hardware start. Returns a card result code.
using GroupStartRoutine = int (*)(CardContext& context, ChannelGroup& group);

struct ChannelGroupTableRow {
    LONG channelBase;
    LONG recordPairs;
    LONG playPairs;
    ULONG recordRates[2];  // lowest and highest rate, Hz
    ULONG playRates[2];
    LONG recordClockPreference;  // copied into the group's record pairs
    LONG playClockPreference;
    GroupStartRoutine start;  // null: the group has no start routine
};

extern const ChannelGroupTableRow ChannelGroupTable[kChannelGroups];

struct ChannelGroup {
    LONG index;
    const ChannelGroupTableRow* row;
    LONG channelBase;
    LONG recordCount;
    LONG playCount;
    ChannelPair* record[kMaxPairsPerDirection];
    ChannelPair* play[kMaxPairsPerDirection];
    LONG minBytesPerSample;
    LONG maxBytesPerSample;
    ULONG recordRateMin;
    ULONG recordRateMax;
    ULONG playRateMin;
    ULONG playRateMax;
    PairSilenceRoutine silence;  // the same for every group; installed by the audio path
    LONG recordClockPreference;
    LONG playClockPreference;
    LONG present;  // set when the hardware start found the card good
    LONG started;  // set by the group's start routine
    LONG valuesLoaded;  // the group's per-channel values have been loaded
};

// Builds the four groups and allocates their pairs (record pairs, then play pairs, per group), each added to
// the card's DMA engine in creation order. FALSE when an allocation fails; what was built stays for
// DestroyChannelGroups.
BOOLEAN CreateChannelGroups(CardContext& context);
void DestroyChannelGroups(CardContext& context);

// "Corvel MK", a blank and the pair's two channel numbers 12 x card + channel + 1 and + 2 joined by "-".
void FormatPairName(LONG cardNumber, LONG channel, CHAR (&name)[kPairNameChars]);

// The start routines of the groups.
int StartAnalogGroup(CardContext& context, ChannelGroup& group);  // group 0
int StartAesGroup(CardContext& context, ChannelGroup& group);     // group 1
int StartMixerGroup(CardContext& context, ChannelGroup& group);   // group 3

}  // namespace corvelmk
