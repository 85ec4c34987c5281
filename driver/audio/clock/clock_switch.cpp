/*
 * Reads and programs the clock selection register through its shadowed register slot and moves the
 * card's sync group between sources. SelectedSource decodes the shadow back into a source.
 * SelectSource writes the code for a locked source, between a before-switch and an after-switch
 * group event, with a rate event between them when the rate differs from the previous source's.
 * SwitchSource moves the group's user count to the new source before calling SelectSource.
 * EffectivePreference and ChooseSource decide which source an opening pair gets.
 */
#include "driver/audio/clock/clock_switch.h"

#include "driver/audio/clock/clock_events.h"
#include "driver/audio/clock/clock_rates.h"
#include "driver/core/hardware/register_slots.h"

namespace corvelmk {
namespace {

constexpr ULONG kSelectCodeMask = kClockSelectMask;

void WriteSelect(CardContext& context, ULONG value) { WriteRegisterSlot(context, kSlotClockSelect, value); }

// A source that goes unused returns to the default rate unless the card keeps the last one.
void ReleaseRate(CardContext& context, ClockSource& source) {
    if (context.clock.keepLastRate == 0) (void)SetRate(source, context.clock.defaultRate);
    // The rate-change mark is set even when keepLastRate leaves the rate as it was.
    source.status |= kClockRateChangeMark;
}

}  // namespace

ClockSource* SourceAt(const CardContext& context, LONG index) {
    return index >= 0 && index < kClockSources ? context.clockSources[index] : nullptr;
}

// Every nonzero code here has bit 3 set (kSelectWordClockBit), which is how SelectedSource
// recognises a word-clock selection whatever the mode.
ULONG WordClockSelectCode(LONG wordClockMode) {
    switch (wordClockMode) {
        case 1: return 14;
        case 2: return 13;
        case 3: return 12;
        case 4: return 8;
        case 5: return 9;
        case 6: return 10;
        default: return 0;
    }
}

ClockSource* SelectedSource(const SyncGroup& group) {
    const CardContext& context = *group.card;
    const ULONG shadow = RegisterSlotShadow(context, kSlotClockSelect);
    // A zero shadow means nothing is selected. Word-clock codes are matched by bit 3 before the
    // loop, since that source's code depends on its mode.
    if (shadow == 0) return nullptr;
    const ULONG code = shadow & kSelectCodeMask;
    if ((code & kSelectWordClockBit) != 0) return context.clockSources[kWordClockSource];
    for (ClockSource* source : context.clockSources) {
        if (source != nullptr && source->selectCode == code) return source;
    }
    return nullptr;
}

void SelectSource(SyncGroup& group, ClockSource& source) {
    if (source.lockState != kClockLocked) return;
    CardContext& context = *group.card;
    GroupEvent(group, kClockEventBeforeSwitch, 0);
    const ClockSource* previous = SelectedSource(group);
    // The previous rate is read before the register changes, so a rate event fires only on a real
    // change, e.g. 44100 before and 48000 after.
    const ULONG before = previous != nullptr ? SelectionRate(*previous) : 0;
    ULONG after = SelectionRate(source);
    // An unused settable source is reset to the default rate first, so the rate event reports the
    // rate it will actually run at.
    if (source.settable != 0 && context.clock.keepLastRate == 0 && source.users == 0 &&
        after != context.clock.defaultRate) {
        (void)SetRate(source, context.clock.defaultRate);
        after = context.clock.defaultRate;
    }
    ULONG select = RegisterSlotShadow(context, kSlotClockSelect);
    const ClockSource* tdm = context.clockSources[kTdmBusSource];
    if (source.index == kSyncBusSource && tdm != nullptr && tdm->lockState == kClockLocked) {
        // The SyncBus over the TDM bus.
        select = (select & ~kSelectHighBits) | kSelectSyncBusCode;
        WriteSelect(context, select);
        WriteSelect(context, select | kSelectSyncBusOverTdm);
        context.clock.busCounter = 0;
    } else {
        // Every other source clears the over-TDM bit and replaces only the code bits, keeping the
        // rest of the shadow.
        select &= ~kSelectSyncBusOverTdm;
        const ULONG code = source.index == kWordClockSource ? WordClockSelectCode(source.wordClockMode) : source.selectCode;
        WriteSelect(context, (select & ~kSelectCodeMask) | code);
    }
    if (after != 0 && after != before) GroupEvent(group, kClockEventRate, after);
    GroupEvent(group, kClockEventAfterSwitch, 0);
}

void SwitchSource(SyncGroup& group, LONG index, BOOLEAN makePreferred) {
    CardContext& context = *group.card;
    ClockSource* next = SourceAt(context, index);
    if (next == nullptr) return;
    // The preference is recorded even when the group already runs from that source.
    if (makePreferred) group.preferredSource = index;
    if (group.currentSource == index) return;
    ClockSource* old = SourceAt(context, group.currentSource);
    // One user moves per group user. Example: group.users 2 and old->users 2, so old reaches 0 on
    // the second pass and releases its rate, while next gains 2.
    for (LONG user = 0; user < group.users; ++user) {
        if (old != nullptr && old->users > 0 && --old->users == 0) ReleaseRate(context, *old);
        ++next->users;
    }
    if (old != nullptr && old->syncGroup == &group) old->syncGroup = nullptr;
    group.currentSource = index;
    if (next->syncGroup == nullptr) next->syncGroup = &group;
    // An unlocked source is not selected, so currentSource can name a source the register does not
    // point at until it locks.
    SelectSource(group, *next);
    if (context.clock.syncBusMaster != 0) {
        // The card's own setting follows, in the block it reads back and the one it saves alike.
        context.clock.syncBusClock = static_cast<ULONG>(index);
        context.workingBlock.set(cvwire::cfg::kSyncBusClock, static_cast<ULONG>(index));
        if (context.storedBlock != nullptr) context.storedBlock->set(cvwire::cfg::kSyncBusClock, static_cast<ULONG>(index));
    }
    if (index != kInternalClockSource) next->lockDebounce = 0;
}

LONG EffectivePreference(const SyncGroup& group, LONG preference) {
    // A SyncBus master never lets a pair prefer the SyncBus.
    if (preference == kSyncBusSource && group.card->clock.syncBusMaster != 0) return kNoPreference;
    switch (group.switchMode) {
        case 0: return kNoPreference;
        case 1: return preference;
        case 2: return preference != kNoPreference ? preference : group.preferredSource;
        // Modes above 2 force the internal clock.
        default: return kInternalClockSource;
    }
}

LONG ChooseSource(const ChannelPair& pair, ULONG rate) {
    const SyncGroup& group = *pair.card->syncGroup;
    const LONG effective = EffectivePreference(group, pair.clockPreference);
    if (effective != kNoPreference) return effective;
    LONG chosen = group.currentSource;
    // The group stays on its current source unless that source is not the preferred one, no pair
    // holds a preference, the engine is stopped, and the pair is WDM-marked or asks for another
    // rate. Example: AES at 48000, preferred internal, pair asks 44100: internal.
    if (group.currentSource != group.preferredSource && group.preferenceUsers == 0) {
        const DmaEngine* engine = group.engine;
        const BOOLEAN running = engine != nullptr && engine->runCount > 0 ? TRUE : FALSE;
        const ClockSource* current = SourceAt(*pair.card, group.currentSource);
        const ULONG currentRate = current != nullptr ? CurrentRate(*current) : 0;
        if (!running && (pair.wdmMark != 0 || (rate != 0 && rate != currentRate))) chosen = group.preferredSource;
    }
    return chosen;
}

}  // namespace corvelmk
