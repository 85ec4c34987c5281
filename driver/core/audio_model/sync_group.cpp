#include "driver/core/audio_model/sync_group.h"

#include "driver/core/context/card_context.h"

namespace corvelmk {

BOOLEAN CreateSyncGroup(CardContext& context) {
    auto* group = static_cast<SyncGroup*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(SyncGroup), kTagSyncGroup));
    if (group == nullptr) return FALSE;
    RtlZeroMemory(group, sizeof(SyncGroup));
    group->card = &context;
    group->currentSource = kNoClockSource;
    group->preferredSource = static_cast<LONG>(context.workingBlock.get(cvwire::cfg::kPrefCsrc));
    group->switchMode = static_cast<LONG>(context.workingBlock.get(cvwire::cfg::kClockSwitchMode));
    group->idle = 1;
    group->noPreference = 1;
    group->selectSlot = kSlotClockSelect;
    group->selectMask = kClockSelectMask;
    context.syncGroup = group;
    for (ClockSource* source : context.clockSources) {
        if (source != nullptr) source->syncGroup = group;
    }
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
