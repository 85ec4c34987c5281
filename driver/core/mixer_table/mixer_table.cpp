// The value table, the address maps and the generic Get, Set, load-all and save-all around the parameter
// handlers (mixer_handlers.cpp).
#include "driver/core/mixer_table/mixer_table.h"
#include "driver/core/settings/registry_keys.h"

#include "driver/core/settings/card_settings.h"
#include "driver/core/context/result_codes.h"
#include "driver/core/settings/value_names.h"

namespace corvelmk {
namespace {

// Handlers call back into the table at most a few levels deep; anything deeper is a loop.
constexpr LONG kMaxMixerDepth = 4;

// Engine output of each parameter output 0-5, by index: outputs 0 and 1 stay 0 and 1, outputs 2-5
// become 4-7, so engine outputs 2 and 3 are never addressed from the table.
constexpr LONG kEngineOutputs[kMixerOutputs] = {0, 1, 4, 5, 6, 7};

// The unsigned compare rejects negatives as well: -1 becomes 0xFFFFFFFF, which is never below a
// count, so one compare covers both ends of 0..count-1.
bool InRange(LONG value, LONG count) { return static_cast<ULONG>(value) < static_cast<ULONG>(count); }

const cvwire::MixerParamInfo& InfoOf(const cvwire::MixerAddress& address) {
    // The lookup is dereferenced without a check, so the address must already be valid, as
    // CheckCall or ForEachMixerAddress ensures.
    return *cvwire::FindMixerParam(address.module, address.parameter);
}

// Asks the parameter's handler; FALSE in `handled` when it has none or leaves the operation to the table.
LONG AskHandler(LONG depth, CardContext& context, const cvwire::MixerAddress& a, LONG mode, LONG* value,
                BOOLEAN& handled) {
    // Cleared first, so a parameter without a handler leaves the operation to the table.
    handled = FALSE;
    const MixerHandler handler = FindMixerHandler(a.module, a.parameter);
    // Callers ignore this kCardGood, because handled stays FALSE and they take the generic path.
    if (handler == nullptr) return kCardGood;
    return handler(depth, context, a.channel, a.parameter, a.subIndex, mode, value, &handled);
}

// Checks what every entry point checks: a table, a valid address, no runaway nesting.
LONG CheckCall(LONG depth, const CardContext& context, const cvwire::MixerAddress& address) {
    // The table is tested before the address, so without a table even an invalid address answers
    // kCardNoContext.
    if (context.mixer == nullptr) return kCardNoContext;
    // Depths 0 through 4 pass; a handler re-entering the table a fifth level deep gets
    // kCardBadArgument instead of recursing further.
    if (!cvwire::IsValidMixerAddress(address) || depth > kMaxMixerDepth) return kCardBadArgument;
    return kCardGood;
}

}  // namespace

BOOLEAN SetUpMixerTable(CardContext& context) {
    auto* table = static_cast<MixerTable*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MixerTable), kTagMixerTable));
    if (table == nullptr) return FALSE;
    // Zeroed, so every entry of a fresh table reads 0; defaults reach the table only through
    // LoadAllMixerValues.
    RtlZeroMemory(table, sizeof(*table));
    context.mixer = table;
    return TRUE;
}

void DestroyMixerTable(CardContext& context) {
    if (context.mixer == nullptr) return;
    ExFreePoolWithTag(context.mixer, kTagMixerTable);
    // Cleared, so a second call does nothing and later Get, Set, Load and Save report the missing
    // table.
    context.mixer = nullptr;
}

LONG MapMixerChannel(LONG module, LONG channel) {
    // Both module and channel are range-checked before the switch, so module 3 or channel 20 of
    // module 0 gives -1 before any table is indexed.
    if (!InRange(module, cvwire::kMixerModuleCount) || !InRange(channel, cvwire::kMixerChannelCount[module]))
        return -1;
    switch (module) {
        case cvwire::kModuleChannels:
            // Analog and AES inputs sit behind the eight playback channels, the TDM inputs after the hardware
            // inputs 0-7.
            if (channel < 4) return channel + 8;
            // Channels 4-11 become engine channels 0-7, e.g. logical 5 is engine input 1.
            if (channel < 12) return channel - 4;
            // Channels 12-19 become 16-23, e.g. logical 13 is engine input 17.
            return channel + 4;
        case cvwire::kModuleSums:
            return channel;
        default:
            return kEngineOutputs[channel];
    }
}

LONG EngineOutputOf(LONG output) { return InRange(output, kMixerOutputs) ? kEngineOutputs[output] : -1; }

ChannelPair* OutputPair(CardContext& context, LONG output) {
    if (!InRange(output, kMixerOutputs)) return nullptr;
    // Outputs 0 and 1 take the first play pair of groups 0 and 1; outputs 2-5 take play pairs 0-3
    // of group 3, e.g. output 4 is groups[3].play[2].
    const ChannelGroup& group = output < 2 ? context.groups[output] : context.groups[3];
    const LONG index = output < 2 ? 0 : output - 2;
    // A group with fewer play pairs than the output needs gives nullptr, which OutputTdmChannel
    // turns into -1.
    if (index >= group.playCount) return nullptr;
    return group.play[index];
}

LONG OutputTdmChannel(CardContext& context, LONG output) {
    const ChannelPair* pair = OutputPair(context, output);
    // Each pair spans two adjacent TDM channels, so a pair with index 1 starts at channel 2 and
    // covers channels 2 and 3.
    return pair != nullptr ? 2 * pair->index : -1;
}

LONG& MixerTableValue(MixerTable& table, const cvwire::MixerAddress& a) {
    // No bounds checks: callers pass only validated addresses or those produced by
    // ForEachMixerAddress.
    return table.values[a.module][a.channel][a.parameter][a.subIndex];
}

LONG MixerDefaultValue(CardContext& context, const cvwire::MixerAddress& address) {
    LONG value = cvwire::MixerParamDefault(InfoOf(address), address.channel);
    BOOLEAN handled = FALSE;
    LONG answer = value;
    // The handler's result code is ignored; only the handled flag decides whether its answer
    // replaces the static default.
    AskHandler(0, context, address, kMixerModeDefault, &answer, handled);
    return handled ? answer : value;
}

LONG GetMixerParameterNested(LONG depth, CardContext& context, const cvwire::MixerAddress& address, LONG* value) {
    if (value == nullptr) return kCardBadArgument;
    const LONG check = CheckCall(depth, context, address);
    if (check != kCardGood) return check;
    LONG answer = 0;
    BOOLEAN handled = FALSE;
    const LONG result = AskHandler(depth, context, address, kMixerModeGet, &answer, handled);
    // A handler that answers keeps the table out of it: on failure *value is left untouched, on
    // success it receives the handler's answer rather than the stored entry.
    if (handled) {
        if (result == kCardGood) *value = answer;
        return result;
    }
    *value = MixerTableValue(*context.mixer, address);
    return kCardGood;
}

LONG SetMixerParameterNested(LONG depth, CardContext& context, const cvwire::MixerAddress& address, LONG value) {
    const LONG check = CheckCall(depth, context, address);
    if (check != kCardGood) return check;
    // The handler works on a copy, so anything it writes there never changes what the generic path
    // below stores.
    LONG given = value;
    BOOLEAN handled = FALSE;
    const LONG result = AskHandler(depth, context, address, kMixerModeSet, &given, handled);
    // When the handler answered, neither the table nor the engine is written here; the handler
    // stores whatever it needs itself.
    if (handled) return result;
    MixerTableValue(*context.mixer, address) = value;
    // The engine gets the raw value under its own channel numbering, e.g. logical input 5 reaches
    // engine input 1.
    MixerSet(context, address.module, MapMixerChannel(address.module, address.channel), address.parameter,
             address.subIndex, value);
    return kCardGood;
}

LONG GetMixerParameter(CardContext& context, const cvwire::MixerAddress& address, LONG* value) {
    return GetMixerParameterNested(0, context, address, value);
}

LONG SetMixerParameter(CardContext& context, const cvwire::MixerAddress& address, LONG value) {
    return SetMixerParameterNested(0, context, address, value);
}

LONG LoadAllMixerValues(CardContext& context) {
    if (context.mixer == nullptr) return kCardNoContext;
    LONG firstFailure = kCardGood;
    // The card key is opened once for the whole run of reads; a key that cannot be opened leaves every value at
    // its default, as a missing value does.
    HANDLE cardKey = nullptr;
    if (!NT_SUCCESS(OpenCardKey(context, &cardKey))) cardKey = nullptr;
    ForEachMixerAddress([&](const cvwire::MixerAddress& a) {
        BOOLEAN handled = FALSE;
        LONG unused = 0;
        // Load mode asks whether the value is persisted elsewhere; a claimed address is neither
        // read nor set here.
        AskHandler(0, context, a, kMixerModeLoad, &unused, handled);
        if (handled) return true;
        // Computed per address, so a missing registry value, an address without a value name, or a
        // refused stored value all fall back to it.
        const LONG fallback = MixerDefaultValue(context, a);
        ValueName name;
        LONG value = fallback;
        if (MixerValueName(a.module, a.channel, a.parameter, a.subIndex, name))
            value = static_cast<LONG>(QueryDwordValueOf(cardKey, name.text, static_cast<ULONG>(fallback)));
        // Goes through the full Set path, so handlers and the engine see each loaded value just as
        // if a request had set it.
        const LONG result = SetMixerParameter(context, a, value);
        // A stored value the handler refuses leaves the parameter at its default. Only that counts as a failure:
        // a parameter that applies to one channel refuses its default on every other channel as well.
        if (result != kCardGood && value != fallback && SetMixerParameter(context, a, fallback) == kCardGood &&
            firstFailure == kCardGood) {
            // The fallback retry runs before the firstFailure test, so every refused address is
            // reset, not just the first; e.g. a stored gain range 7 is refused, 2 is accepted, and
            // kCardBadArgument becomes the result.
            firstFailure = result;
        }
        // Always true, so every address is visited whatever fails.
        return true;
    });
    if (cardKey != nullptr) ZwClose(cardKey);
    return firstFailure;
}

NTSTATUS SaveAllMixerValues(CardContext& context) {
    if (context.mixer == nullptr) return STATUS_INVALID_DEVICE_STATE;
    HANDLE key = nullptr;
    const NTSTATUS opened = OpenCardKey(context, &key);
    // Unlike load, a card key that cannot be opened fails the whole save with the open's own
    // status.
    if (!NT_SUCCESS(opened)) return opened;
    const NTSTATUS status = SaveAllMixerValues(context, key);
    // Closed whether or not the save succeeded.
    ZwClose(key);
    return status;
}

NTSTATUS SaveAllMixerValues(CardContext& context, HANDLE cardKey) {
    if (context.mixer == nullptr) return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS firstFailure = STATUS_SUCCESS;
    ForEachMixerAddress([&](const cvwire::MixerAddress& a) {
        BOOLEAN handled = FALSE;
        LONG unused = 0;
        // A handler that claims Save mode persists the parameter elsewhere, so no mixer value is
        // written for it.
        AskHandler(0, context, a, kMixerModeSave, &unused, handled);
        if (handled) return true;
        LONG value = 0;
        ValueName name;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        // Read through GetMixerParameter, so a handler that answers Get has its answer saved, not
        // the raw table entry; an address without a name counts as STATUS_UNSUCCESSFUL.
        if (GetMixerParameter(context, a, &value) == kCardGood &&
            MixerValueName(a.module, a.channel, a.parameter, a.subIndex, name)) {
            // The LONG is written bit for bit as a DWORD and load casts it back, so negative
            // values survive a round trip.
            status = SetDwordValue(cardKey, name.text, static_cast<ULONG>(value));
        }
        // Only the first failing status is kept; later addresses are still written.
        if (!NT_SUCCESS(status) && NT_SUCCESS(firstFailure)) firstFailure = status;
        return true;
    });
    return firstFailure;
}

void RecomputeChannelCoefficients(CardContext& context, LONG channel) {
    MixerTable* table = context.mixer;
    // Only input channels have meter records; other channels and a missing table change nothing.
    if (table == nullptr || !InRange(channel, kMixerInputChannels)) return;
    const auto& v = table->values[cvwire::kModuleChannels][channel];
    namespace p = cvwire::mixparam;
    ChannelMeterRecord& record = context.meters.channels[channel];
    ChannelMix mix{};
    // Scalar parameters live at sub-index 0, and the bus parameters use one sub-index per bus.
    mix.gain = v[p::kChnGain][0];
    mix.masterVolume = v[p::kChnMasterVol][0];
    mix.pan = v[p::kChnMasterPan][0];
    // A forced mute in the meter record mutes the coefficients even while the channel's own mute
    // entry is 0.
    mix.muted = (v[p::kChnMute][0] != 0 || record.force != 0) ? 1 : 0;
    for (int k = 0; k < kCoefficientBuses; ++k) {
        mix.busVolume[k] = v[p::kChnBusVol][k];
        mix.busPre[k] = v[p::kChnBusPre][k];
        record.busPre[k] = mix.busPre[k];
        record.busFactors[k] = GainFactor(mix.busVolume[k]);
    }
    record.gain = GainFactor(mix.gain);
    record.masterVolume = GainFactor(mix.masterVolume);
    PanFactors(mix.pan, record.panLeft, record.panRight);
    record.mute = mix.muted;
    record.coefficients = ComputeChannelCoefficients(mix);
}

}  // namespace corvelmk
