// The card's model of its on-board mixer and level meters, as the card context holds it: the mixer engine's
// records with the route and coefficient tables it writes to the card, the per-channel meter records, the
// meter groups of the stereo mixes and the kept meter block. What is done with them is in driver/audio/mixer.
#pragma once

#include "driver/core/audio_model/meter_slot.h"
#include "driver/core/mixer_table/mixer_coefficients.h"
#include "driver/platform/wdm.h"

namespace corvelmk {

struct CardContext;

constexpr int kMixerEntries = 256;
constexpr int kMixerEngineInputs = 24;   // playback channels 0-7, then hardware inputs 0-15
constexpr int kMixerEngineOutputs = 8;
constexpr int kMixerSumVolumes = 8;      // master left, master right, buses 0-5
constexpr int kMixerBuses = 6;
constexpr int kStereoMixes = 4;          // master, buses 0/1, 2/3, 4/5
constexpr int kMeterChannels = 20;       // logical input channels of the mixer parameters
constexpr int kMeterBlockBytes = 1736;
constexpr LONG kNoMixOwner = -1;
constexpr LONG kNoRoute = -1;

struct MixerBusSend {
    LONG volume;
    LONG pre;  // non-zero: the send is taken before the master volume and the mute
};

// One engine input; gains and volumes in the gain encoding (0x8000 = unity).
struct MixerInputRecord {
    LONG inputSelect;  // kept only
    LONG gain;
    MixerBusSend bus[kMixerBuses];
    LONG pan;  // 0-0xFFFF
    LONG mute;
    LONG solo;
    LONG masterVolume;
};

struct MixerOutputRecord {
    LONG route;  // source number 0-19, or kNoRoute
    LONG mute;
    LONG volumeLeft;
    LONG volumeRight;
};

struct MixerEngine {
    CardContext* card;
    LONG position;  // 0 (no layout yet) or the speed of the clock mode: 1 192 kHz, 2 96 kHz, 3 48 kHz
    LONG lastInput, lastOutput, lastMix, lastBus;  // counts at the position, minus one
    LONG soloActive;
    MixerInputRecord inputs[kMixerEngineInputs];
    LONG sumVolumes[kMixerSumVolumes];
    MixerOutputRecord outputs[kMixerEngineOutputs];
    USHORT routes[kMixerEntries];
    USHORT coefficients[kMixerEntries];  // 8192 = unity
    LONG mixOwners[kStereoMixes];        // engine output that owns each stereo mix, or kNoMixOwner
};

// What the meters know of one logical input channel.
struct ChannelMeterRecord {
    LONG levelIndex;  // its level word
    LONG inputLevel;
    LONG postGain;
    LONG postFader;
    LONG clip;
    LONG active;
    LONG mute;   // its own mute or a forced one
    LONG force;  // the sync-bus channels' forced mute holds it
    LONG solo;
    LONG busPre[kCoefficientBuses];
    double gain;
    double busFactors[kCoefficientBuses];
    double masterVolume;
    double panLeft, panRight;
    ChannelCoefficients coefficients;  // 1000 = unity
    LONG sends[kMixerSumVolumes];      // the channel's contribution to each sum
};

struct MixMeterGroup {
    LONG count;  // subscriptions
    MeterSlot slots[kMeterSlotsPerOwner];
};

struct MeterData {
    ULONG cookie;  // tells this card context's references from those of others (meter_references.h)
    ChannelMeterRecord channels[kMeterChannels];
    MixMeterGroup mixes[kStereoMixes];
    UCHAR keptBlock[kMeterBlockBytes];  // the last block RefreshMeters or ReleaseMeters answered
    // The file whose meter request is being answered, set under the mixer mutex for the request's run; null
    // while the card refreshes the kept block itself.
    PVOID requestor;
};

}  // namespace corvelmk
