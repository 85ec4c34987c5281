// The card's mixer parameter table: one int32 per mixer address (module, channel, parameter, sub-index), the
// handler of each parameter, the mixing coefficients derived from the input channels, and the persistence of
// every value in the card key. Callers hold the card's mixer mutex (requests, periodic work) or run during the
// card's start, so nothing here takes a lock of its own.
#pragma once

#include "driver/core/context/card_context.h"
#include "driver/core/mixer_table/mixer_coefficients.h"
#include "driver/audio/mixer/mixer_engine.h"
#include "shared/mixer_param.h"

namespace corvelmk {

constexpr ULONG kTagMixerTable = PoolTag("UNIM");

constexpr int kMixerOutputs = 6;
constexpr int kMixerSums = 8;
constexpr int kMixerInputChannels = cvwire::kMixerMaxChannels;
// Sync-bus channels: logical input channels 12-19, fed by the TDM interface's record pairs.
constexpr LONG kFirstSyncBusChannel = 12;

// Handler modes.
enum MixerMode : LONG {
    kMixerModeDefault = 0,  // give the default value
    kMixerModeGet = 1,
    kMixerModeSet = 2,
    kMixerModeLoad = 3,  // asked at load: is the value persisted elsewhere?
    kMixerModeSave = 4,  // the same at save
};

// A parameter's handler. `depth` counts nested calls of the table from inside a handler. Setting `handled`
// means the handler answered the operation itself; otherwise the table does its generic work.
using MixerHandler = LONG (*)(LONG depth, CardContext& context, LONG channel, LONG parameter, LONG subIndex,
                              LONG mode, LONG* value, BOOLEAN* handled);

struct MixerTable {
    LONG values[cvwire::kMixerModuleCount][cvwire::kMixerMaxChannels][cvwire::kMixerMaxParameters]
               [cvwire::kMixerMaxSubIndexes];
    // The sums' coefficients (1000 = unity); those of the input channels are in their meter records.
    LONG sumCoefficients[kMixerSums];
    LONG soloCount;  // input channels with a non-zero "Chn_Solo"
    // Forced mutes of the outputs fed from the sync-bus channels (those of the channels are in their meter
    // records); while one is set, the output's "Out_Mute" is only stored.
    LONG outputForced[kMixerOutputs];
    LONG outputFedFromBus[kMixerOutputs];  // routed from sources 12-15
};

// Allocates the card's table (all values 0). FALSE when the pool has no room; the context stays without one.
BOOLEAN SetUpMixerTable(CardContext& context);
// Frees the table; nothing happens when there is none.
void DestroyMixerTable(CardContext& context);

// Mixer channel given to the engine for a logical channel of `module`; -1 outside the module's channels.
LONG MapMixerChannel(LONG module, LONG channel);
// Engine output of parameter output 0-5; -1 otherwise.
LONG EngineOutputOf(LONG output);
// The play pair behind parameter output 0-5, or nullptr when the context has no such pair.
ChannelPair* OutputPair(CardContext& context, LONG output);
// The TDM channel pair an output puts on the bus: its position within its interface's output list, times two.
LONG OutputTdmChannel(CardContext& context, LONG output);

// The stored entry of a valid address.
LONG& MixerTableValue(MixerTable& table, const cvwire::MixerAddress& address);

// Get and Set of one parameter. kCardBadArgument for an invalid address, kCardNoContext without a table;
// otherwise the handler's result, or 1.
LONG GetMixerParameter(CardContext& context, const cvwire::MixerAddress& address, LONG* value);
LONG SetMixerParameter(CardContext& context, const cvwire::MixerAddress& address, LONG value);
// The same with the nesting depth of a handler that calls back into the table.
LONG GetMixerParameterNested(LONG depth, CardContext& context, const cvwire::MixerAddress& address, LONG* value);
LONG SetMixerParameterNested(LONG depth, CardContext& context, const cvwire::MixerAddress& address, LONG value);
// The parameter's default for `channel` (mode 0 of its handler).
LONG MixerDefaultValue(CardContext& context, const cvwire::MixerAddress& address);

// Every address in persistence order: module 0 (channel 0 parameters 0-9, channel 1, ...), module 1, module 2,
// each parameter's sub-indexes in turn. Stops early when `visit` answers FALSE.
template <typename Visit>
void ForEachMixerAddress(Visit&& visit) {
    for (LONG module = 0; module < cvwire::kMixerModuleCount; ++module) {
        for (LONG channel = 0; channel < cvwire::kMixerChannelCount[module]; ++channel) {
            for (LONG parameter = 0; parameter < cvwire::kMixerParameterCount[module]; ++parameter) {
                const cvwire::MixerParamInfo* info = cvwire::FindMixerParam(module, parameter);
                for (LONG sub = 0; info != nullptr && sub < info->subIndexes; ++sub) {
                    if (!visit(cvwire::MixerAddress{module, channel, parameter, sub})) return;
                }
            }
        }
    }
}

// Load all: every address not persisted elsewhere is Set from its registry value (its default when missing);
// a stored value the handler refuses is replaced by the default. Result 1, or the first refusal of a stored
// value whose default the handler takes (one-channel parameters refuse every value on the other channels).
// Save all: every such address is written to its registry value; STATUS_SUCCESS or the first failed write.
// Both go on after a failing address.
LONG LoadAllMixerValues(CardContext& context);
// Saves through the open card key (one key open for the whole save), or opens the card key itself.
NTSTATUS SaveAllMixerValues(CardContext& context, HANDLE cardKey);
NTSTATUS SaveAllMixerValues(CardContext& context);

// The handler of a parameter; nullptr outside the table.
MixerHandler FindMixerHandler(LONG module, LONG parameter);

// Recomputes the factors, mute flag and coefficients of input channel `channel` in its meter record.
void RecomputeChannelCoefficients(CardContext& context, LONG channel);

}  // namespace corvelmk
