#include "driver/core/audio_model/sync_group.h"

#include "driver/core/context/card_context.h"

namespace corvelmk {

BOOLEAN CreateSyncGroup(CardContext& context) {
    auto* group = static_cast<SyncGroup*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(SyncGroup), kTagSyncGroup));
    if (group == nullptr) return FALSE;
    RtlZeroMemory(group, sizeof(SyncGroup));
    group->card = &context;
    // The group starts on the preferred source (the internal clock when the setting names none of the five).
    const ULONG preferred = context.workingBlock.get(cvwire::cfg::kPrefCsrc);
    group->preferredSource = preferred < static_cast<ULONG>(kClockSources) ? static_cast<LONG>(preferred)
                                                                          : kInternalClockSource;
    group->currentSource = group->preferredSource;
    group->switchMode = static_cast<LONG>(context.workingBlock.get(cvwire::cfg::kClockSwitchMode));
    group->idle = 1;
    group->noPreference = 1;
    group->selectSlot = kSlotClockSelect;
    group->selectMask = kClockSelectMask;
    context.syncGroup = group;
    // Only the current source serves the group: its rate and lock changes are the group's.
    if (ClockSource* current = context.clockSources[group->currentSource]) current->syncGroup = group;
    return TRUE;
}

void DestroySyncGroup(CardContext& context) {
    if (context.syncGroup == nullptr) return;
    for (ClockSource* source : context.clockSources) {
        if (source != nullptr) source->syncGroup = nullptr;
    }
    ExFreePoolWithTag(context.syncGroup, kTagSyncGroup);
    context.syncGroup = nullptr;
}

}  // namespace corvelmk
