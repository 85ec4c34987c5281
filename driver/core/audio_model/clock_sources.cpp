#include "driver/core/audio_model/clock_sources.h"

#include "driver/core/context/card_context.h"

namespace corvelmk {

const ClockSourceTableRow ClockSourceTable[kClockSourceCount] = {
    {0, "Internal", "", 1, 1, 1, kPollCounter, kSetRateGenerator, kMeasurePlain},
    {1, "", "Word/Super-Clock", 0, 0, kCounterInputByWordClockMode, kPollNone, kSetRateRemember, kMeasureWordClock},
    {2, "", "AES Input 1", 0, 4, 2, kPollReceiver, kSetRateRemember, kMeasurePlain},
    {3, "", "SyncBus", 0, 3, 1, kPollReceiver, kSetRateRemember, kMeasurePlain},
    {4, "", "TDM Bus", 0, 0, 3, kPollCounter, kSetRateRemember, kMeasurePlain},
};

LONG WordClockCounterInput(ULONG mode, LONG previous) {
    if (mode >= 1 && mode <= 3) return 3;
    if (mode >= 4 && mode <= 6) return 2;
    return previous;
}

namespace {

ClockSource* CreateClockSource(CardContext& context, const ClockSourceTableRow& row) {
    auto* source =
        static_cast<ClockSource*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ClockSource), kTagClockSource));
    if (source == nullptr) return nullptr;
    RtlZeroMemory(source, sizeof(ClockSource));
    source->card = &context;
    source->index = row.id;
    RtlCopyMemory(source->name, row.name, sizeof(source->name));
    RtlCopyMemory(source->externalName, row.externalName, sizeof(source->externalName));
    source->settable = row.settable;
    source->measured = context.workingBlock.flag(cvwire::cfg::kCsrcSynced[static_cast<size_t>(row.id)]) ? 1 : 0;
    source->selectCode = row.selectCode;
    source->lockState = kClockNotLocked;
    source->rawLock = kClockNotLocked;
    source->lastRawLock = kClockNotLocked;
    source->pollKind = context.clockPoll[row.id];
    source->setRateKind = row.setRateKind;
    source->measureKind = row.measureKind;
    source->counterInput = row.counterInput == kCounterInputByWordClockMode ? kNoCounterInput : row.counterInput;
    return source;
}

}  // namespace

BOOLEAN CreateClockSources(CardContext& context) {
    for (int i = 0; i < kClockSourceCount; ++i) {
        context.clockSources[i] = CreateClockSource(context, ClockSourceTable[i]);
        if (context.clockSources[i] == nullptr) return FALSE;
    }
    SetWordClockSettings(context, context.workingBlock.get(cvwire::cfg::kWcTerm),
                         context.workingBlock.get(cvwire::cfg::kWcMode));
    return TRUE;
}

void SetWordClockSettings(CardContext& context, ULONG termination, ULONG mode) {
    ClockSource* wordClock = context.clockSources[kWordClockSource];
    if (wordClock == nullptr) return;
    wordClock->wordClockTermination = termination != 0 ? 1 : 0;
    wordClock->wordClockMode = static_cast<LONG>(mode);
    wordClock->counterInput = WordClockCounterInput(mode, wordClock->counterInput);
}

void DestroyClockSources(CardContext& context) {
    for (ClockSource*& source : context.clockSources) {
        if (source != nullptr) ExFreePoolWithTag(source, kTagClockSource);
        source = nullptr;
    }
}

void InstallClockPollRoutines(CardContext& context) {
    for (int i = 0; i < kClockSourceCount; ++i) context.clockPoll[i] = ClockSourceTable[i].pollKind;
}

}  // namespace corvelmk
