// The settings each stereo channel pair keeps for the registry: the analog input pairs' volume and mute words,
// the output pairs' selected source and the AES input pairs' permission to use the sample-rate converter. They
// are kept per card number and pair, reset to their defaults whenever a card context is built.
#pragma once

#include "driver/core/context/card_context.h"

namespace corvelmk {

// Volume word: left gain in bits 0-15, right gain in bits 16-31, each 0x8000 = unity.
constexpr ULONG kDefaultPairVolume = 0x80008000u;
// Mute word: left muted when bits 0-15 are non-zero, right when bits 16-31 are.
constexpr ULONG kDefaultPairMute = 0;
// An output pair starts fed by itself.
constexpr LONG kDefaultPairSource = 20;

struct PairSettings {
    ULONG volume;
    ULONG mute;
    LONG source;
    LONG allowSrcUse;  // AES input pairs: the sample-rate converter may be used
};

// The settings of `pair`, which must belong to a card context.
PairSettings& SettingsOfPair(const ChannelPair& pair);
// Resets every pair setting of the card to its default.
void ResetPairSettings(const CardContext& context);

// Loads the group's per-channel values (volume and mute of the analog input pairs, with the gain sent to the
// converter; source of every output pair; the AES output format); a missing value keeps the current one.
void LoadGroupValues(CardContext& context, ChannelGroup& group);
// Sends the analog input gain of an input pair of channel group 0 to the converter: for each side that is not
// muted, bits 8-15 of its volume half go to register 4 (left) or 5 (right) of the chip on select 4.
int SendAnalogInputGain(CardContext& context, const ChannelPair& pair);
// Writes the per-channel values of the card's four interfaces into the open card key; the first failure.
NTSTATUS SavePairValues(const CardContext& context, HANDLE cardKey);

}  // namespace corvelmk
