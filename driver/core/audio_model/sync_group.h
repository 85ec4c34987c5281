// The card's SyncGroup: binds the DMA engine to the clock source it currently runs from, with the counts of
// the pairs and meter or output borrowers that use the clock. Switching sources is the clock section's work.
#pragma once

#include "driver/platform/wdm.h"

namespace corvelmk {

struct CardContext;
struct DmaEngine;

constexpr ULONG kTagSyncGroup = PoolTag("UNIS");
// The clock selection register 0x90: the source's select code lives in bits 0-3.
constexpr ULONG kClockSelectMask = 0xF;

struct SyncGroup {
    CardContext* card;
    LONG currentSource;    // the source the group's users count on, 0-4
    LONG preferredSource;  // the "PrefCsrc" setting
    LONG switchMode;       // the "ClockSwitchMode" setting
    LONG users;            // open pairs counted on the group
    LONG preferenceUsers;  // open pairs whose preference counts
    LONG idle;             // no users
    LONG noPreference;     // no preference users
    LONG borrowUsers;            // meter subscriptions and output sources
    LONG borrowPreferenceUsers;
    LONG selectSlot;   // register slot of the clock selection register
    ULONG selectMask;  // kClockSelectMask
    LONG engineCount;
    DmaEngine* engine;  // the one engine it drives
};

// Creates the card's group (idle, on its preferred source, settings from the working block) into
// `context.syncGroup`.
BOOLEAN CreateSyncGroup(CardContext& context);
void DestroySyncGroup(CardContext& context);

}  // namespace corvelmk
