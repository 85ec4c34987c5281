// Which source the card's sync group runs from: what the selection register says, programming it for a source,
// moving the group and its users to another source, and the source an opening pair will use.
#pragma once

#include "driver/core/context/card_context.h"

namespace corvelmk {

constexpr LONG kNoPreference = kNoClockPreference;  // 255
constexpr LONG kSyncBusSource = 3;
constexpr LONG kTdmBusSource = 4;

// Bits of the clock selection register 0x90 besides the select code (bits 0-3).
constexpr ULONG kSelectSyncBusOverTdm = 1u << 4;  // the SyncBus runs over the TDM bus
constexpr ULONG kSelectSyncBusCode = 0x3;         // bits 0-1
constexpr ULONG kSelectLowBits = 0x3;
constexpr ULONG kSelectHighBits = 0xC;            // bits 2-3
constexpr ULONG kSelectWordClockBit = 0x8;        // every word-clock code has bit 3

// Source `index` of the card, nullptr for an index that names none of the five.
ClockSource* SourceAt(const CardContext& context, LONG index);

// The word-clock select code of word-clock mode 1-6 (14, 13, 12, 8, 9, 10); 0 for any other mode.
ULONG WordClockSelectCode(LONG wordClockMode);

// The source the selection register's shadow points at, or nullptr.
ClockSource* SelectedSource(const SyncGroup& group);
// Programs the card for `source`, which must be locked (an unlocked source is left alone): the selection
// register, the default rate of an unused settable source, and the rate event when the rate changes with it.
void SelectSource(SyncGroup& group, ClockSource& source);
// Moves the group and its users to source `index` (0-4; another index changes nothing), optionally making it the
// preferred source.
void SwitchSource(SyncGroup& group, LONG index, BOOLEAN makePreferred);
// A clock preference as the group's switch mode lets it count: a source index, or kNoPreference.
LONG EffectivePreference(const SyncGroup& group, LONG preference);
// The source a pair opening at `rate` (0: any) will use.
LONG ChooseSource(const ChannelPair& pair, ULONG rate);

}  // namespace corvelmk
