// The engine's set-up, its parameter values and the layout of the whole table for the card's speed.
#include "driver/audio/mixer/meter_references.h"
#include "driver/audio/mixer/mixer_layout.h"
#include "driver/core/context/result_codes.h"
#include "driver/core/mixer_table/mixer_table.h"

namespace corvelmk {
namespace {

namespace p = cvwire::mixparam;

// Engine inputs 0-7 are playback channels and inputs from 8 on are hardware inputs; both
// InitialRowWord and LevelIndexOf split on this value.
constexpr LONG kFirstHardwareEngineInput = 8;
// Hardware inputs read their level words from 32 on, so engine input 10 reads word 32 + 10 - 8 =
// 34.
constexpr LONG kHardwareLevelBase = 32;
// Route values from 16 on name mixes: at position 2, with two mixes, lastMix is 1 and routes up to
// 17 are accepted.
constexpr LONG kFirstMixRoute = 16;
constexpr LONG kLastRoute = 19;
constexpr USHORT kRowEndWord = 0xFF2C;
// Each channel number goes into bits 12 and up of a row word.
constexpr ULONG kChannelField = 4096;
constexpr USHORT kPlaybackWord = 0x0400;
constexpr USHORT kHardwareInputWord = 0x0F00;

// The unsigned casts make negative values huge, so one comparison rejects both ends.
bool InRange(LONG value, LONG count) { return static_cast<ULONG>(value) < static_cast<ULONG>(count); }

// The word every row starts with at entry j: playback channels 0-7, hardware inputs 0-14, the row end.
USHORT InitialRowWord(LONG j) {
    // For example, j = 3 gives 0x0400 + 0x3000 = 0x3400.
    if (j < kFirstHardwareEngineInput) return static_cast<USHORT>(kPlaybackWord + kChannelField * j);
    if (j < kRowLength - 1) {
        // Entries 8-22 are hardware inputs 0-14, so j = 10 gives 0x0F00 + 0x2000 = 0x2F00; only
        // entry 23 gets the row end.
        return static_cast<USHORT>(kHardwareInputWord + kChannelField * (j - kFirstHardwareEngineInput));
    }
    return kRowEndWord;
}

// The level word of logical channel c: its engine input's playback or hardware input channel.
LONG LevelIndexOf(LONG channel) {
    const LONG input = MapMixerChannel(cvwire::kModuleChannels, channel);
    // Playback inputs keep their own number as level word; hardware input 9 maps to level word 33.
    return input < kFirstHardwareEngineInput ? input : kHardwareLevelBase + input - kFirstHardwareEngineInput;
}

// At position 0 every count is 0, so each last index is -1 and loops up to lastInput or lastBus
// run zero times.
void SetCounts(MixerEngine& engine, LONG position) {
    const MixerPositionRow& row = MixerPosition(position);
    engine.position = position;
    engine.lastInput = row.inputs - 1;
    engine.lastOutput = row.outputs - 1;
    engine.lastMix = row.mixes - 1;
    engine.lastBus = row.buses - 1;
}

// Before the first layout the values are only kept; the first ConfigureMixer applies them.
LONG InputLimit(const MixerEngine& engine) { return engine.position == 0 ? kMixerEngineInputs - 1 : engine.lastInput; }
// At position 0 every engine output takes values; after a layout only those up to lastOutput do.
LONG OutputLimit(const MixerEngine& engine) {
    return engine.position == 0 ? kMixerEngineOutputs - 1 : engine.lastOutput;
}

void SetInput(MixerEngine& engine, LONG input, LONG parameter, LONG subIndex, LONG value) {
    if (input < 0 || input > InputLimit(engine)) return;
    MixerInputRecord& in = engine.inputs[input];
    switch (parameter) {
        case p::kChnInpSel:
            in.inputSelect = value;
            return;
        // Gain, mute, pan and master volume feed the master entries and the post-fader bus
        // entries, so the whole input is recomputed; at position 0 that recompute writes nothing.
        case p::kChnGain:
        case p::kChnMute:
        case p::kChnMasterPan:
        case p::kChnMasterVol:
            (parameter == p::kChnGain       ? in.gain
             : parameter == p::kChnMute     ? in.mute
             : parameter == p::kChnMasterPan ? in.pan
                                             : in.masterVolume) = value;
            RecomputeInput(engine, input);
            return;
        case p::kChnBusVol:
        case p::kChnBusPre:
            // subIndex is checked against every bus, not the position's; a bus beyond lastBus
            // keeps its value, but ComputeBusCoefficient writes nothing for it.
            if (!InRange(subIndex, kMixerBuses)) return;
            (parameter == p::kChnBusVol ? in.bus[subIndex].volume : in.bus[subIndex].pre) = value;
            ComputeBusCoefficient(engine, input, subIndex);
            return;
        case p::kChnSolo:
            in.solo = value;
            // One input's solo can silence or release every other input's master entries, so all
            // masters are recomputed; bus entries ignore solo.
            UpdateSoloActive(engine);
            for (LONG a = 0; a <= engine.lastInput; ++a) ComputeMasterCoefficients(engine, a);
            return;
        default:
            return;  // the ranges and the analog gain are the converters', not the mixer's
    }
}

void SetSum(MixerEngine& engine, LONG sum, LONG parameter, LONG value) {
    // Sums take only their volume: sums 0 and 1 scale the master left and right, and sum s from 2
    // on scales bus s - 2 (sum 5 is bus 3).
    if (!InRange(sum, kMixerSumVolumes) || parameter != p::kSumVol) return;
    engine.sumVolumes[sum] = value;
    if (sum < 2) {
        for (LONG a = 0; a <= engine.lastInput; ++a) RecomputeInput(engine, a);
    } else {
        for (LONG a = 0; a <= engine.lastInput; ++a) ComputeBusCoefficient(engine, a, sum - 2);
    }
}

void SetOutput(MixerEngine& engine, LONG output, LONG parameter, LONG value) {
    if (output < 0 || output > OutputLimit(engine)) return;
    MixerOutputRecord& out = engine.outputs[output];
    switch (parameter) {
        case p::kOutRoute: {
            const LONG lastRoute = engine.position == 0 ? kLastRoute : kFirstMixRoute + engine.lastMix;
            if (value < kNoRoute || value > lastRoute) return;  // a mix the position does not have
            out.route = value;
            // At position 0 the route is only stored.
            if (engine.position != 0) UpdateRouting(engine, output);
            return;
        }
        case p::kOutMute:
            // A mute zeroes both sides, so both entries are recomputed; each volume touches one
            // side.
            out.mute = value;
            ComputeOutputCoefficient(engine, output, 0);
            ComputeOutputCoefficient(engine, output, 1);
            return;
        case p::kOutVolLeft:
            out.volumeLeft = value;
            ComputeOutputCoefficient(engine, output, 0);
            return;
        case p::kOutVolRight:
            out.volumeRight = value;
            ComputeOutputCoefficient(engine, output, 1);
            return;
        default:
            return;
    }
}

BOOLEAN CardRuns(const CardContext& context) {
    return context.hardwareStarted != 0 && context.stateCode == kCardGood ? TRUE : FALSE;
}

// Every mixer parameter set again from its value (its default where that is refused): the routes and output
// volumes that a new layout cleared come back.
void RestoreParameters(CardContext& context) {
    if (context.mixer == nullptr) return;
    ForEachMixerAddress([&](const cvwire::MixerAddress& address) {
        LONG value = 0;
        // A value that cannot be read, or that the table refuses, is replaced by its default; a
        // refused default is ignored.
        if (GetMixerParameter(context, address, &value) != kCardGood ||
            SetMixerParameter(context, address, value) != kCardGood) {
            (void)SetMixerParameter(context, address, MixerDefaultValue(context, address));
        }
        return true;
    });
}

}  // namespace

void InitMixer(CardContext& context) {
    MixerEngine& engine = context.mixerEngine;
    // Zeroing leaves position 0, no solo and zero coefficients; routes and mix owners then get
    // their explicit none values instead of 0.
    RtlZeroMemory(&engine, sizeof(engine));
    engine.card = &context;
    SetCounts(engine, 0);
    for (LONG& owner : engine.mixOwners) owner = kNoMixOwner;
    for (MixerOutputRecord& out : engine.outputs) out.route = kNoRoute;

    MeterData& meters = context.meters;
    RtlZeroMemory(&meters, sizeof(meters));
    meters.cookie = NewMeterCookie(context);
    for (LONG c = 0; c < kMeterChannels; ++c) {
        ChannelMeterRecord& record = meters.channels[c];
        record.levelIndex = LevelIndexOf(c);
        record.gain = record.masterVolume = record.panLeft = record.panRight = 1.0;
        for (double& factor : record.busFactors) factor = 1.0;
    }
}

// Modules other than channels, sums and outputs are ignored.
void MixerSet(CardContext& context, LONG module, LONG engineChannel, LONG parameter, LONG subIndex, LONG value) {
    MixerEngine& engine = context.mixerEngine;
    switch (module) {
        case cvwire::kModuleChannels:
            SetInput(engine, engineChannel, parameter, subIndex, value);
            return;
        case cvwire::kModuleSums:
            SetSum(engine, engineChannel, parameter, value);
            return;
        case cvwire::kModuleOutputs:
            SetOutput(engine, engineChannel, parameter, value);
            return;
        default:
            return;
    }
}

void ConfigureMixer(CardContext& context, ULONG position) {
    // Position 0 is the state before any layout and cannot be requested; positions above
    // kMaxPosition are ignored too.
    if (position == 0 || position > static_cast<ULONG>(kMaxPosition)) return;
    MixerEngine& engine = context.mixerEngine;
    // The counts come first because RowEntries and every loop below depend on the new position.
    SetCounts(engine, static_cast<LONG>(position));
    const LONG rowEntries = RowEntries(engine);
    for (LONG e = 0; e < kMixerEntries; ++e) {
        // The rows repeat the 24 initial words: position 3 has 8 rows, so entries 0-191 get them,
        // and the rest, output entries included, start with route 0 and coefficient 0.
        engine.routes[e] = e < rowEntries ? InitialRowWord(e % kRowLength) : 0;
        engine.coefficients[e] = 0;
    }
    // Solo must be current before the masters are computed.
    UpdateSoloActive(engine);
    for (LONG a = 0; a <= engine.lastInput; ++a) RecomputeInput(engine, a);
    // The recomputes wrote only input entries; the full pass also sends the cleared output entries
    // and the reset row words.
    WriteAllEntries(engine);
    for (ChannelMeterRecord& record : context.meters.channels) record.active = 1;
    // Only a running card gets every parameter set again.
    if (CardRuns(context)) RestoreParameters(context);
}

}  // namespace corvelmk
