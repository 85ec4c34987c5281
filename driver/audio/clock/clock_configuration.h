// The card's clock configuration: the clock mode's windows and speed, the settings taken from the block, and
// the SyncBus watch.
#pragma once

#include "driver/core/context/card_context.h"

namespace corvelmk {

constexpr ULONG kClockModeSpeedMask = 0x3;  // bits 0-1 of register 0x80
constexpr ULONG kWordClockTermination = 1u << 0;  // register 0xA0
constexpr ULONG kBusFlagSyncBusMaster = 1u << 2;  // register 0xC4
constexpr ULONG kBusStateFlag = 1u << 0;          // register 0x9C read
// Readings in a row the SyncBus watch waits for before it applies a new state.
constexpr LONG kSyncBusSameReadings = 3;

// Sets every source's window for the card's clock mode, narrows the internal source's window to the restricted
// rates, and for clock modes 1-3 moves the card to the mode's speed when it differs.
void ApplyClockMode(CardContext& context);

}  // namespace corvelmk
