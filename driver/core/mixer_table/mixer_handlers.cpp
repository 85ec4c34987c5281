// The handler of each mixer parameter: its default, and what a get or set does beyond keeping the value in the
// table (serial frames to the converter and receiver chips, the analog range register, the AES output format,
// TDM claims, coefficients, solo count, forced mutes). Handlers are called with a valid address.
#include "driver/core/context/card_context.h"
#include "driver/core/mixer_table/mixer_table.h"
#include "driver/core/hardware/register_slots.h"
#include "driver/core/context/result_codes.h"
#include "driver/core/hardware/serial_port.h"
#include "driver/core/settings/settings_pair_values.h"
#include "driver/core/settings/tdm_claims.h"

namespace corvelmk {
namespace {

namespace p = cvwire::mixparam;
using cvwire::kModuleChannels;
using cvwire::kModuleOutputs;
using cvwire::kModuleSums;

// Input select of channel 2: the AES receiver's input, register 4 of the chip on select 8.
constexpr LONG kInputSelectChannel = 2;
constexpr ULONG kInputSelectRegister = 4;
constexpr ULONG kInputSelectBase = 0x80;
constexpr ULONG kInputSelectStep = 8;
// Register 0x98: bits 0-1 the analog input gain range, bits 2-3 the analog output level range.
constexpr LONG kGainRangeChannel = 0;
constexpr ULONG kGainRangeMask = 0x3;
constexpr LONG kGainRangeMax = 3;
constexpr LONG kLevelRangeOutput = 0;
constexpr ULONG kLevelRangeShift = 2;
constexpr ULONG kLevelRangeMask = 0x3u << kLevelRangeShift;
constexpr LONG kLevelRangeMax = 2;
// The AES output: its format bit goes to bit 1 of cached register 0 of the transmitter on select 16.
constexpr LONG kAesOutput = 1;
constexpr ULONG kFormatRegister = 0;
constexpr ULONG kFormatBitInRegister = 1u << 1;
// Analog input gain: channels 0 and 1 are the halves of the analog input pair's volume word.
constexpr LONG kAnalogLeftChannel = 0;
constexpr LONG kAnalogRightChannel = 1;
constexpr LONG kHalfMax = 0xFFFF;
constexpr ULONG kHalfBits = 16;
// Outputs routed from these sources (the TDM interface's record pairs) follow the sync-bus mute.
constexpr LONG kFirstBusSource = 12;
constexpr LONG kLastBusSource = 15;

#define MIXER_HANDLER_ARGS                                                                                    \
    LONG depth, CardContext &context, LONG channel, LONG parameter, LONG subIndex, LONG mode, LONG *value, \
        BOOLEAN *handled

LONG& Stored(CardContext& context, LONG module, LONG channel, LONG parameter, LONG subIndex) {
    return MixerTableValue(*context.mixer, {module, channel, parameter, subIndex});
}

// The generic set: keep the value and hand it to the engine with the engine's channel number.
void StoreAndPass(CardContext& context, LONG module, LONG channel, LONG parameter, LONG subIndex, LONG value) {
    Stored(context, module, channel, parameter, subIndex) = value;
    MixerSet(context, module, MapMixerChannel(module, channel), parameter, subIndex, value);
}

// Mode 0 of every handler: the table's default for the channel.
bool AnswerDefault(LONG module, LONG channel, LONG parameter, LONG mode, LONG* value, BOOLEAN* handled) {
    if (mode != kMixerModeDefault) return false;
    *value = cvwire::MixerParamDefault(*cvwire::FindMixerParam(module, parameter), channel);
    *handled = TRUE;
    return true;
}

// Gain, bus sends, pan and master volume: kept, handed over, and the channel's coefficients recomputed.
LONG ChannelMixHandler(MIXER_HANDLER_ARGS) {
    (void)depth;
    if (AnswerDefault(kModuleChannels, channel, parameter, mode, value, handled)) return kCardGood;
    if (mode != kMixerModeSet) return kCardGood;
    *handled = TRUE;
    StoreAndPass(context, kModuleChannels, channel, parameter, subIndex, *value);
    RecomputeChannelCoefficients(context, channel);
    return kCardGood;
}

LONG InputSelectHandler(MIXER_HANDLER_ARGS) {
    (void)depth;
    if (AnswerDefault(kModuleChannels, channel, parameter, mode, value, handled)) return kCardGood;
    if (mode != kMixerModeSet) return kCardGood;
    *handled = TRUE;
    if (channel == kInputSelectChannel) {
        if (*value != 0 && *value != 1) return kCardBadArgument;
        const ULONG frameValue = kInputSelectBase + kInputSelectStep * static_cast<ULONG>(*value);
        const int result = SendSerialFrame(context, kChipSelect8, kInputSelectRegister, frameValue);
        if (result != kCardGood) return result;
    }
    Stored(context, kModuleChannels, channel, parameter, subIndex) = *value;  // the engine only keeps it
    return kCardGood;
}

LONG MuteHandler(MIXER_HANDLER_ARGS) {
    (void)depth;
    if (AnswerDefault(kModuleChannels, channel, parameter, mode, value, handled)) return kCardGood;
    if (mode != kMixerModeSet) return kCardGood;
    *handled = TRUE;
    if (context.meters.channels[channel].force != 0) {
        // The forced mute holds; the setting takes effect when it ends.
        Stored(context, kModuleChannels, channel, parameter, subIndex) = *value;
        return kCardGood;
    }
    StoreAndPass(context, kModuleChannels, channel, parameter, subIndex, *value);
    RecomputeChannelCoefficients(context, channel);
    return kCardGood;
}

LONG SoloHandler(MIXER_HANDLER_ARGS) {
    (void)depth;
    if (AnswerDefault(kModuleChannels, channel, parameter, mode, value, handled)) return kCardGood;
    if (mode != kMixerModeSet) return kCardGood;
    *handled = TRUE;
    const bool wasSolo = Stored(context, kModuleChannels, channel, parameter, subIndex) != 0;
    const bool isSolo = *value != 0;
    StoreAndPass(context, kModuleChannels, channel, parameter, subIndex, *value);
    context.meters.channels[channel].solo = isSolo ? 1 : 0;
    if (isSolo && !wasSolo) ++context.mixer->soloCount;
    if (!isSolo && wasSolo) --context.mixer->soloCount;
    return kCardGood;
}

LONG GainRangeHandler(MIXER_HANDLER_ARGS) {
    (void)depth;
    if (AnswerDefault(kModuleChannels, channel, parameter, mode, value, handled)) return kCardGood;
    if (mode != kMixerModeSet) return kCardGood;
    *handled = TRUE;
    if (channel != kGainRangeChannel || *value < 0 || *value > kGainRangeMax) return kCardBadArgument;
    const ULONG ranges = RegisterSlotShadow(context, kSlotAnalogRanges);
    WriteRegisterSlot(context, kSlotAnalogRanges, (ranges & ~kGainRangeMask) | static_cast<ULONG>(*value));
    Stored(context, kModuleChannels, channel, parameter, subIndex) = *value;
    return kCardGood;
}

// Channels 0 and 1 are the left and right halves of the analog input pair's volume word, which the pair
// persists as its "Volume" value; the other channels are plain table values.
LONG AnalogGainHandler(MIXER_HANDLER_ARGS) {
    (void)depth;
    (void)subIndex;
    if (AnswerDefault(kModuleChannels, channel, parameter, mode, value, handled)) return kCardGood;
    if (channel != kAnalogLeftChannel && channel != kAnalogRightChannel) return kCardGood;
    *handled = TRUE;
    if (mode == kMixerModeLoad || mode == kMixerModeSave) return kCardGood;
    ChannelGroup& analog = context.groups[0];
    if (analog.recordCount < 1 || analog.record[0] == nullptr) return kCardBadArgument;
    ChannelPair& pair = *analog.record[0];
    PairSettings& settings = SettingsOfPair(pair);
    const ULONG shift = channel == kAnalogLeftChannel ? 0 : kHalfBits;
    if (mode == kMixerModeGet) {
        *value = static_cast<LONG>((settings.volume >> shift) & kHalfMax);
        return kCardGood;
    }
    if (*value < 0 || *value > kHalfMax) return kCardBadArgument;  // a half holds 16 bits
    settings.volume = (settings.volume & ~(static_cast<ULONG>(kHalfMax) << shift)) |
                      (static_cast<ULONG>(*value) << shift);
    return SendAnalogInputGain(context, pair);
}

LONG SumVolumeHandler(MIXER_HANDLER_ARGS) {
    (void)depth;
    if (AnswerDefault(kModuleSums, channel, parameter, mode, value, handled)) return kCardGood;
    if (mode != kMixerModeSet) return kCardGood;
    *handled = TRUE;
    StoreAndPass(context, kModuleSums, channel, parameter, subIndex, *value);
    context.mixer->sumCoefficients[channel] = ComputeSumCoefficient(*value);
    return kCardGood;
}

// The route is the output pair's "Source": persisted with the pair, answered from it.
LONG RouteHandler(MIXER_HANDLER_ARGS) {
    (void)depth;
    (void)subIndex;
    if (AnswerDefault(kModuleOutputs, channel, parameter, mode, value, handled)) return kCardGood;
    *handled = TRUE;
    if (mode == kMixerModeLoad || mode == kMixerModeSave) return kCardGood;
    ChannelPair* pair = OutputPair(context, channel);
    if (pair == nullptr) return kCardBadArgument;
    if (mode == kMixerModeGet) {
        *value = SettingsOfPair(*pair).source;
        return kCardGood;
    }
    const LONG result = SetOutputSource(*pair, *value);
    if (result != kCardGood) return result;  // a refused source leaves the route and its marks as they were
    MixerTable& table = *context.mixer;
    const bool fedFromBus = *value >= kFirstBusSource && *value <= kLastBusSource;
    table.outputFedFromBus[channel] = fedFromBus ? 1 : 0;
    // Bus state 0: the sync-bus channels are muted, and so is an output they feed.
    SetOutputForce(context, channel, (fedFromBus && context.clock.busApplied == 0) ? 1 : 0);
    return kCardGood;
}

LONG OutputMuteHandler(MIXER_HANDLER_ARGS) {
    (void)depth;
    if (AnswerDefault(kModuleOutputs, channel, parameter, mode, value, handled)) return kCardGood;
    if (mode != kMixerModeSet) return kCardGood;
    *handled = TRUE;
    if (context.mixer->outputForced[channel] != 0) {
        Stored(context, kModuleOutputs, channel, parameter, subIndex) = *value;
        return kCardGood;
    }
    StoreAndPass(context, kModuleOutputs, channel, parameter, subIndex, *value);
    return kCardGood;
}

// Output volumes: the table's generic set (kept and handed to the engine).
LONG OutputVolumeHandler(MIXER_HANDLER_ARGS) {
    (void)depth;
    (void)context;
    (void)subIndex;
    AnswerDefault(kModuleOutputs, channel, parameter, mode, value, handled);
    return kCardGood;
}

// Undoes a claim this call made, so a half-done pair of claims leaves nothing behind.
void UndoNewClaim(CardContext& context, ULONG tdmChannel, bool claimedBefore) {
    if (!claimedBefore) ReleaseTdmChannel(context, tdmChannel);
}

LONG TdmOnBusHandler(MIXER_HANDLER_ARGS) {
    (void)depth;
    if (AnswerDefault(kModuleOutputs, channel, parameter, mode, value, handled)) return kCardGood;
    if (mode != kMixerModeSet) return kCardGood;
    *handled = TRUE;
    const LONG first = OutputTdmChannel(context, channel);
    if (first < 0) return kCardBadArgument;
    const ULONG left = static_cast<ULONG>(first);
    const ULONG right = left + 1;
    if (*value != 0) {
        const bool leftBefore = (context.tdmClaimMask & (1u << left)) != 0;
        const int leftResult = ClaimTdmChannel(context, left);
        if (leftResult != kTdmClaimDone) return leftResult;
        const int rightResult = ClaimTdmChannel(context, right);
        if (rightResult != kTdmClaimDone) {
            UndoNewClaim(context, left, leftBefore);
            return rightResult;
        }
    } else if (Stored(context, kModuleOutputs, channel, parameter, subIndex) != 0) {
        // Only an output that is on the bus gives its channels back: the analog and AES outputs share TDM channel
        // numbers with the TDM outputs, and a load of "off" must not take another output's channels away.
        const int leftResult = ReleaseTdmChannel(context, left);
        const int rightResult = ReleaseTdmChannel(context, right);
        if (leftResult != kTdmClaimDone) return leftResult;
        if (rightResult != kTdmClaimDone) return rightResult;
    }
    Stored(context, kModuleOutputs, channel, parameter, subIndex) = *value;
    return kCardGood;
}

LONG LevelRangeHandler(MIXER_HANDLER_ARGS) {
    (void)depth;
    if (AnswerDefault(kModuleOutputs, channel, parameter, mode, value, handled)) return kCardGood;
    if (mode != kMixerModeSet) return kCardGood;
    *handled = TRUE;
    if (channel != kLevelRangeOutput || *value < 0 || *value > kLevelRangeMax) return kCardBadArgument;
    const ULONG ranges = RegisterSlotShadow(context, kSlotAnalogRanges);
    const ULONG bits = static_cast<ULONG>(*value) << kLevelRangeShift;  // 1 -> bit 2, 2 -> bit 3
    WriteRegisterSlot(context, kSlotAnalogRanges, (ranges & ~kLevelRangeMask) | bits);
    Stored(context, kModuleOutputs, channel, parameter, subIndex) = *value;
    return kCardGood;
}

LONG FormatHandler(MIXER_HANDLER_ARGS) {
    (void)depth;
    ChannelPair* aes = channel == kAesOutput ? OutputPair(context, channel) : nullptr;
    if (mode == kMixerModeDefault && aes != nullptr) {
        // The AES pair's own "Format" value is loaded before the mixer values; without a stored "Out_Format" the
        // format it set stays, and the table takes it, so both values are saved alike.
        *value = aes->formatBit;
        *handled = TRUE;
        return kCardGood;
    }
    if (AnswerDefault(kModuleOutputs, channel, parameter, mode, value, handled)) return kCardGood;
    if (mode != kMixerModeSet) return kCardGood;
    *handled = TRUE;
    if (aes == nullptr) return kCardBadArgument;
    const LONG formatBit = *value & 1;
    const ULONG cached = aes->chip16Cache[kFormatRegister];
    const ULONG reg0 = (cached & ~kFormatBitInRegister) | (formatBit != 0 ? kFormatBitInRegister : 0);
    const int result = WriteChip16Cached(context, *aes, kFormatRegister, reg0);
    if (result != kCardGood) return result;
    aes->formatBit = formatBit;
    Stored(context, kModuleOutputs, channel, parameter, subIndex) = *value;
    return kCardGood;
}

#undef MIXER_HANDLER_ARGS

constexpr int kHandlerSlots = cvwire::kMixerModuleCount * cvwire::kMixerMaxParameters;

// Index = module x 10 + parameter.
constexpr MixerHandler kHandlers[kHandlerSlots] = {
    // Module 0: input channels.
    InputSelectHandler, ChannelMixHandler, ChannelMixHandler, ChannelMixHandler, MuteHandler, SoloHandler,
    ChannelMixHandler, ChannelMixHandler, GainRangeHandler, AnalogGainHandler,
    // Module 1: sums.
    SumVolumeHandler, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    // Module 2: outputs.
    RouteHandler, OutputMuteHandler, OutputVolumeHandler, OutputVolumeHandler, TdmOnBusHandler,
    LevelRangeHandler, FormatHandler, nullptr, nullptr, nullptr,
};

}  // namespace

MixerHandler FindMixerHandler(LONG module, LONG parameter) {
    if (static_cast<ULONG>(module) >= static_cast<ULONG>(cvwire::kMixerModuleCount) ||
        static_cast<ULONG>(parameter) >= static_cast<ULONG>(cvwire::kMixerMaxParameters))
        return nullptr;
    return kHandlers[module * cvwire::kMixerMaxParameters + parameter];
}

}  // namespace corvelmk
