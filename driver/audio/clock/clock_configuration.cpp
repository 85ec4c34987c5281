/*
 * Applies the working configuration block's clock settings to the clock state, the sources and the
 * clock registers, and reports which source is selected. ApplyClockConfiguration copies the block
 * into the clock state first, since the later steps read the clock mode, default rate and SyncBus
 * settings from there, and it holds the mixer mutex until the engine mode is written. SyncBusWatch
 * is a separately polled step that debounces the SyncBus state line and sets or clears the
 * SyncBus-over-TDM select bit.
 */
#include "driver/audio/clock/clock_configuration.h"

#include "driver/audio/clock/clock_rates.h"
#include "driver/audio/clock/clock_section.h"
#include "driver/audio/clock/clock_switch.h"
#include "driver/audio/mixer/mixer_engine.h"
#include "driver/core/hardware/register_slots.h"
#include "driver/core/service/user_notices.h"

namespace corvelmk {
namespace {

namespace cfg = cvwire::cfg;

// measuredChanged records whether this call flipped a source's measured flag: measured 1 and a
// block flag of 0 give measured 0 and measuredChanged 1. The flag is looked up by the source's own
// index.
void TakeSettings(CardContext& context) {
    const cvwire::ConfigBlock& block = context.workingBlock;
    ClockState& clock = context.clock;
    clock.syncBusClock = block.get(cfg::kSyncBusClock);
    clock.syncBusMaster = block.flag(cfg::kSyncBusMaster) ? 1 : 0;
    for (ClockSource* source : context.clockSources) {
        if (source == nullptr) continue;
        const LONG measured = block.flag(cfg::kCsrcSynced[static_cast<size_t>(source->index)]) ? 1 : 0;
        source->measuredChanged = measured != source->measured ? 1 : 0;
        source->measured = measured;
    }
    clock.clockMode = block.get(cfg::kClockMode);
    clock.restrictedMinimum = block.get(cfg::kRestrictedRateMin);
    clock.restrictedMaximum = block.get(cfg::kRestrictedRateMax);
    clock.defaultRate = block.get(cfg::kDefaultRate);
    clock.keepLastRate = block.flag(cfg::kKeepLastRate) ? 1 : 0;
}

void SetBit(CardContext& context, int slot, ULONG bit, BOOLEAN on) {
    if (on) {
        SetRegisterSlotBits(context, slot, bit);
    } else {
        ClearRegisterSlotBits(context, slot, bit);
    }
}

// The clock-select register gets the word clock's code only while the word clock is the selected
// source, and bits outside kClockSelectMask keep their shadow value.
void ApplyWordClock(CardContext& context) {
    ClockSource* wordClock = context.clockSources[kWordClockSource];
    if (wordClock == nullptr) return;
    SetBit(context, kSlotWordClock, kWordClockTermination, wordClock->wordClockTermination != 0 ? TRUE : FALSE);
    wordClock->counterInput = WordClockCounterInput(static_cast<ULONG>(wordClock->wordClockMode), wordClock->counterInput);
    wordClock->pollKind = WordClockPollKind(static_cast<ULONG>(wordClock->wordClockMode), wordClock->pollKind);
    if (context.syncGroup != nullptr && SelectedSource(*context.syncGroup) == wordClock) {
        const ULONG select = RegisterSlotShadow(context, kSlotClockSelect);
        WriteRegisterSlot(context, kSlotClockSelect,
                          (select & ~kClockSelectMask) | WordClockSelectCode(wordClock->wordClockMode));
    }
}

// The rate of the selected (or the internal) source goes back to the default where nothing holds it.
void ApplyDefaultRate(CardContext& context) {
    ClockSource* source = context.syncGroup != nullptr ? SelectedSource(*context.syncGroup) : nullptr;
    if (source == nullptr) source = context.clockSources[kInternalClockSource];
    if (source == nullptr || source->settable == 0) return;
    // Before the hardware has started, the default is set regardless. Afterwards it is set only
    // when the card does not keep its last rate and no pair uses the source. SetRate ignores a
    // default that is outside the window or already requested.
    if (context.hardwareStarted == 0 || (context.clock.keepLastRate == 0 && source->users == 0)) {
        (void)SetRate(*source, context.clock.defaultRate);
    }
}

void ApplyEngineMode(CardContext& context) {
    DmaEngine* engine = context.dmaEngine;
    if (engine == nullptr) return;
    engine->mode = static_cast<LONG>(context.workingBlock.get(cfg::kStartStopMode));
    WriteRegisterSlot(context, engine->engineSlot, RegisterSlotShadow(context, engine->engineSlot));
}

}  // namespace

void ApplyClockMode(CardContext& context) {
    const ClockState& clock = context.clock;
    const ClockModeRow* mode = ClockModeRowFor(clock.clockMode);
    if (mode != nullptr) SetClockModeWindows(context, *mode);
    if (ClockSource* internal = context.clockSources[kInternalClockSource]) {
        // Narrowed only from inside, so the window never turns round.
        if (clock.restrictedMinimum >= internal->minimumRate && clock.restrictedMinimum <= internal->maximumRate) {
            internal->minimumRate = clock.restrictedMinimum;
        }
        // This is checked against the minimum just narrowed. A 32000-192000 window with restricted
        // 44100 and 96000 becomes 44100-96000, while a restricted maximum of 20000 lies outside
        // and leaves 192000.
        if (clock.restrictedMaximum >= internal->minimumRate && clock.restrictedMaximum <= internal->maximumRate) {
            internal->maximumRate = clock.restrictedMaximum;
        }
    }
    // A mode without speed bits, or a register whose bits 0-1 already hold them, skips the mixer,
    // the user notice and the rate reset.
    if (mode == nullptr || mode->speedBits == 0) return;
    const ULONG speed = RegisterSlotShadow(context, kSlotClockMode);
    if ((speed & kClockModeSpeedMask) == mode->speedBits) return;
    WriteRegisterSlot(context, kSlotClockMode, (speed & ~kClockModeSpeedMask) | mode->speedBits);
    ConfigureMixer(context, mode->speedBits);
    NotifyUser(context, kNoticeClockMode, clock.clockMode);
    ClockSource* selected = context.syncGroup != nullptr ? SelectedSource(*context.syncGroup) : nullptr;
    const ULONG current = selected != nullptr ? CurrentRate(*selected) : 0;
    if (current == 0) return;
    // The selected source keeps its rate when the new window holds it, else takes its default,
    // else its maximum. A source reporting 0 is left alone. The band is then chosen for the rate
    // it ran at before, in the new clock mode.
    ULONG rate = current;
    if (!RateInWindow(*selected, rate)) rate = selected->defaultRate;
    if (!RateInWindow(*selected, rate)) rate = selected->maximumRate;
    (void)SetRate(*selected, rate);
    SetSpeedBand(context, current);
}

void ApplyClockConfiguration(CardContext& context) {
    if (context.hardwareGood == 0 || context.syncGroup == nullptr) return;
    KeWaitForSingleObject(&context.mixerMutex, Executive, KernelMode, FALSE, nullptr);
    SyncGroup& group = *context.syncGroup;
    TakeSettings(context);
    ApplyClockMode(context);
    ApplyWordClock(context);
    SetBit(context, kSlotBusFlags, kBusFlagSyncBusMaster, context.clock.syncBusMaster != 0 ? TRUE : FALSE);
    const ULONG switchMode = context.workingBlock.get(cfg::kClockSwitchMode);
    // The preferred source is switched to when the switch mode changed, and on every call while
    // the switch mode is 0.
    if (static_cast<LONG>(switchMode) != group.switchMode || switchMode == 0) {
        group.switchMode = static_cast<LONG>(switchMode);
        const ULONG preferred = context.workingBlock.get(cfg::kPrefCsrc);
        // A preferred source that is none of the five is not taken: the group stays where it is.
        if (preferred < static_cast<ULONG>(kClockSources)) SwitchSource(group, static_cast<LONG>(preferred), TRUE);
    }
    // A SyncBus master is moved off the SyncBus source to the internal clock. Because this comes
    // after the preferred switch, it also overrides a preferred SyncBus source.
    if (context.clock.syncBusMaster != 0 && group.currentSource == kSyncBusSource) {
        SwitchSource(group, kInternalClockSource, FALSE);
    }
    ApplyDefaultRate(context);
    ApplyEngineMode(context);
    KeReleaseMutex(&context.mixerMutex, FALSE);
}

LONG SelectedClockSource(const CardContext& context) {
    if (context.syncGroup == nullptr) return kNoClockSource;
    const ClockSource* source = SelectedSource(*context.syncGroup);
    return source != nullptr ? source->index : kNoClockSource;
}

// Unlike SelectedClockSource, this is the group's configured currentSource, or the internal source
// when the card has no group.
LONG ConfiguredClockSource(const CardContext& context) {
    return context.syncGroup != nullptr ? context.syncGroup->currentSource : kInternalClockSource;
}

BOOLEAN SelectClockSource(CardContext& context, LONG index) {
    ClockSource* source = SourceAt(context, index);
    if (source == nullptr || context.syncGroup == nullptr) return FALSE;
    SelectSource(*context.syncGroup, *source);
    return TRUE;
}

void SelectInternalClock(CardContext& context) {
    const ClockSource* internal = context.clockSources[kInternalClockSource];
    if (internal == nullptr) return;
    const ULONG select = RegisterSlotShadow(context, kSlotClockSelect) & ~(kClockSelectMask | kSelectSyncBusOverTdm);
    WriteRegisterSlot(context, kSlotClockSelect, select | internal->selectCode);
}

// The converter of an AES input pair is taken at the group's start (while the card's held line is clear) and
// kept; nothing the clock does changes it.
void RefreshConverterUse(CardContext& context) { (void)context; }

// The inverted state must read the same kSyncBusSameReadings times in a row before ForceMuteBus
// gets it. Inverted readings 1, 1, 1 reach a count of 3 on the third call, which applies 1 if
// busApplied was 0. The count stops at 3.
void SyncBusWatch(CardContext& context) {
    ClockState& clock = context.clock;
    const LONG state = (ReadRegisterSlot(context, kSlotBusState) & kBusStateFlag) != 0 ? 1 : 0;
    const LONG inverted = 1 - state;
    if (inverted == clock.busReading) {
        if (clock.busReadingCount < kSyncBusSameReadings) ++clock.busReadingCount;
    } else {
        clock.busReading = inverted;
        clock.busReadingCount = 1;
    }
    if (clock.busReadingCount >= kSyncBusSameReadings && inverted != clock.busApplied) {
        ForceMuteBus(context, state);
        clock.busApplied = inverted;
    }
    // While the SyncBus-over-TDM bit is set, it is cleared once the inverted reading is 1, and
    // every other call counts in busCounter. While it is clear, it is set only for a raw state of
    // 1, a SyncBus select code and a locked TDM source.
    const ULONG select = RegisterSlotShadow(context, kSlotClockSelect);
    if ((select & kSelectSyncBusOverTdm) != 0) {
        if (inverted == 1) {
            WriteRegisterSlot(context, kSlotClockSelect, select & ~kSelectSyncBusOverTdm);
        } else {
            ++clock.busCounter;
        }
        return;
    }
    const ClockSource* tdm = context.clockSources[kTdmBusSource];
    if (state == 1 && (select & kSelectLowBits) == kSelectSyncBusCode && tdm != nullptr && tdm->lockState == kClockLocked) {
        WriteRegisterSlot(context, kSlotClockSelect, (select & ~kSelectHighBits) | kSelectSyncBusOverTdm);
    }
}

}  // namespace corvelmk
