// Registry value names of a card's per-channel and mixer values. Both are built from ASCII parts into a fixed
// wide-character buffer: the pair's name and an item ("Corvel MK 1-2_Inp_Volume"), or a mixer parameter's name
// with its sub-index and channel ("Chn_Bus_Vol#4_3").
#pragma once

#include "driver/core/audio_model/channel_groups.h"
#include "driver/platform/wdm.h"

namespace corvelmk {

// Longest value name with its terminator; the longest real one is a pair name of 63 characters and an item.
constexpr int kValueNameChars = 96;

struct ValueName {
    WCHAR text[kValueNameChars];
};

// Items of the per-channel values.
constexpr const char kPairItemVolume[] = "Volume";
constexpr const char kPairItemMute[] = "Mute";
constexpr const char kPairItemSource[] = "Source";
// The AES output format is one value for the whole interface and carries no pair prefix.
constexpr WCHAR kAesFormatValueName[] = u"Format";

// ASCII text (a configuration block field's registry name) as a value name; FALSE (emptied) when too long.
BOOLEAN AsciiValueName(const char* text, ULONG length, ValueName& name);

// The pair's name, "_", "Inp_" (record pair) or "Out_" (play pair), then `item`. FALSE (name emptied) when the
// result does not fit.
BOOLEAN PairValueName(const ChannelPair& pair, const char* item, ValueName& name);

// The value name of a mixer address: the parameter's name, "#" and the sub-index when the parameter has more
// than one sub-index, then "_" and the channel. FALSE (name emptied) for an address that names no value.
BOOLEAN MixerValueName(LONG module, LONG channel, LONG parameter, LONG subIndex, ValueName& name);

}  // namespace corvelmk
