// Stand-in for the mixer engine: records what the table hands over and writes nothing to the on-board mixer yet.
//
// It keeps every hand-over in the table's log so the driver's own state (routes, forced mutes, coefficients) can be
// read back. Clock use of a routed source and the on-board mixer writes come with the engine; so do the speed
// layout, the meter refresh and the bus mute the clock section asks for, which are only counted here.
#include "driver/audio/mixer/mixer_engine.h"

#include "driver/core/mixer_table/mixer_table.h"
#include "driver/core/context/result_codes.h"
#include "driver/core/settings/settings_pair_values.h"

namespace corvelmk {
namespace {

constexpr LONG kSourceCount = 23;
constexpr LONG kNoRoute = -1;
// Source ids of the outputs' play pairs and of the record pair with the same index in the same interface.
constexpr LONG kOwnSourceId[kEngineLogOutputs] = {0, 1, 4, 5, 6, 7};
constexpr LONG kSameIndexRecordSourceId[kEngineLogOutputs] = {8, 9, 12, 13, 14, 15};

MixerEngineLog* LogOf(CardContext& context) {
    return context.mixer != nullptr ? &context.mixer->engineLog : nullptr;
}

// The value an output's route takes for a source setting: sources 0-19 are routes themselves, the pair itself
// and the same-index record pair resolve to their source ids, "none" is no route.
LONG RouteOf(LONG output, LONG source) {
    if (source == kSourceSelf) return kOwnSourceId[output];
    if (source == kSourceSameIndexRecord) return kSameIndexRecordSourceId[output];
    if (source == kSourceNone) return kNoRoute;
    return source;
}

}  // namespace

void ResetMixerEngineLog(MixerEngineLog& log) {
    RtlZeroMemory(&log, sizeof(log));
}

void MixerSet(CardContext& context, LONG module, LONG engineChannel, LONG parameter, LONG subIndex, LONG value) {
    MixerEngineLog* log = LogOf(context);
    if (log == nullptr) return;
    log->sets[static_cast<ULONG>(log->setCount) % kMixerEngineLogEntries] =
        MixerSetCall{module, engineChannel, parameter, subIndex, value};
    ++log->setCount;
}

void MixerTakeChannelCoefficients(CardContext& context, LONG channel, const ChannelCoefficients& coefficients) {
    MixerEngineLog* log = LogOf(context);
    if (log == nullptr || static_cast<ULONG>(channel) >= static_cast<ULONG>(kEngineLogChannels)) return;
    log->channelCoefficients[channel] = coefficients;
    ++log->channelHandOvers[channel];
}

void MixerTakeSumCoefficient(CardContext& context, LONG sum, LONG coefficient) {
    MixerEngineLog* log = LogOf(context);
    if (log == nullptr || static_cast<ULONG>(sum) >= static_cast<ULONG>(kEngineLogSums)) return;
    log->sumCoefficients[sum] = coefficient;
    ++log->sumHandOvers[sum];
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
            return -1;  // group 2's play pairs feed no output of the mixer
    }
}

LONG MixerSetOutputSource(CardContext& context, ChannelPair& pair, LONG source) {
    if (pair.direction != kPairPlay) return kCardNotSupported;
    if (static_cast<ULONG>(source) >= static_cast<ULONG>(kSourceCount)) return kCardBadArgument;
    const LONG output = ParameterOutputOf(pair);
    if (output < 0 || context.mixer == nullptr) return kCardBadArgument;
    ++context.mixer->engineLog.sourceCalls;
    SettingsOfPair(pair).source = source;
    const LONG route = RouteOf(output, source);
    MixerTableValue(*context.mixer, {cvwire::kModuleOutputs, output, cvwire::mixparam::kOutRoute, 0}) = route;
    MixerSet(context, cvwire::kModuleOutputs, EngineOutputOf(output), cvwire::mixparam::kOutRoute, 0, route);
    return kCardGood;
}

void MixerSetOutputForce(CardContext& context, LONG output, LONG on) {
    MixerTable* table = context.mixer;
    if (table == nullptr || static_cast<ULONG>(output) >= static_cast<ULONG>(kMixerOutputs)) return;
    table->outputForced[output] = on != 0 ? 1 : 0;
    const LONG storedMute =
        MixerTableValue(*table, {cvwire::kModuleOutputs, output, cvwire::mixparam::kOutMute, 0});
    const LONG value = (on != 0 || storedMute != 0) ? 1 : 0;
    MixerSet(context, cvwire::kModuleOutputs, EngineOutputOf(output), cvwire::mixparam::kOutMute, 0, value);
}

const MixerSetCall* MixerSetCallAt(const MixerEngineLog& log, LONG n) {
    const LONG kept = log.setCount < kMixerEngineLogEntries ? log.setCount : kMixerEngineLogEntries;
    if (n < 0 || n >= kept) return nullptr;
    const LONG first = log.setCount - kept;
    return &log.sets[static_cast<ULONG>(first + n) % kMixerEngineLogEntries];
}

void ConfigureMixer(CardContext& context, ULONG speedBits) {
    MixerEngineLog* log = LogOf(context);
    if (log == nullptr) return;
    ++log->configureCalls;
    log->configuredSpeed = speedBits;
}

void RefreshMeters(CardContext& context) {
    if (MixerEngineLog* log = LogOf(context)) ++log->meterRefreshes;
}

void ForceMuteBus(CardContext& context, LONG on) {
    MixerEngineLog* log = LogOf(context);
    if (log == nullptr) return;
    ++log->busMuteCalls;
    log->busMuted = on != 0 ? 1 : 0;
}

}  // namespace corvelmk
