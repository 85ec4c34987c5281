/*
 * Builds the card's five clock sources from ClockSourceTable, gives them rate windows from a
 * clock-mode row and applies the word-clock settings. InstallClockPollRoutines fills
 * context.clockPoll, and CreateClockSource copies each source's pollKind from there, so it has to
 * run before CreateClockSources. CreateClockSources allocates every source, then applies the
 * default mode's windows, then the "WcTerm" and "WcMode" settings from the working block. For a
 * word-clock mode of 1-6, that last step replaces the word clock's counter input and poll kind.
 */
#include "driver/core/audio_model/clock_sources.h"

#include "driver/core/context/card_context.h"

namespace corvelmk {

// Columns: id, name, external name, settable, select code, counter input, poll kind, set-rate
// kind, measure kind. Row 1 gets its counter input and poll kind from its word-clock mode.
const ClockSourceTableRow ClockSourceTable[kClockSourceCount] = {
    {0, "Internal", "", 1, 1, 1, kPollPeriod, kSetRateGenerator, kMeasurePlain},
    {1, "", "Word/Super-Clock", 0, 0, kCounterInputByWordClockMode, kPollNone, kSetRateRemember, kMeasureWordClock},
    {2, "", "AES Input 1", 0, 4, 2, kPollFrequency, kSetRateRemember, kMeasurePlain},
    {3, "", "SyncBus", 0, 3, 1, kPollFrequency, kSetRateRemember, kMeasurePlain},
    {4, "", "TDM Bus", 0, 0, 3, kPollPeriod, kSetRateRemember, kMeasurePlain},
};

// Null entries are skipped, so this also works on a partly built array. Source 0 takes the
// internal window. Source 2 takes the AES window unless the mode's aesMaximum is 0, as in modes 4
// and 5. Every other source (1, 3, 4) takes the external minimum, default and maximum.
void SetClockModeWindows(CardContext& context, const ClockModeRow& mode) {
    for (ClockSource* source : context.clockSources) {
        if (source == nullptr) continue;
        switch (source->index) {
            case 0:
                source->minimumRate = mode.internalMinimum;
                source->maximumRate = mode.internalMaximum;
                break;
            case 2:
                if (mode.aesMaximum == 0) break;
                source->minimumRate = mode.aesMinimum;
                source->maximumRate = mode.aesMaximum;
                break;
            default:
                source->minimumRate = mode.externalMinimum;
                source->defaultRate = mode.externalDefault;
                source->maximumRate = mode.externalMaximum;
                break;
        }
    }
}

// For example, mode 2 gives 3, mode 5 gives 2, and mode 0 or 7 keeps `previous`.
LONG WordClockCounterInput(ULONG mode, LONG previous) {
    if (mode >= 1 && mode <= 3) return 3;
    if (mode >= 4 && mode <= 6) return 2;
    return previous;
}

ClockPollKind WordClockPollKind(ULONG mode, ClockPollKind previous) {
    if (mode >= 1 && mode <= 3) return kPollFrequency;
    if (mode >= 4 && mode <= 6) return kPollPeriod;
    return previous;
}

namespace {

constexpr ClockModeRow kClockModes[] = {
    {9600, 212000, 9600, 44100, 212000, 16000, 272000, 1},  // 1: 192 kHz
    {4800, 164000, 5000, 44100, 164000, 16000, 136000, 2},  // 2: 96 kHz
    {2400, 82000, 5000, 44100, 82000, 16000, 68000, 3},     // 3: 48 kHz
    {2400, 212000, 5000, 44100, 212000, 0, 0, 0},
    {2400, 164000, 5000, 44100, 164000, 0, 0, 0},
};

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
    // The flag is indexed by the row's id, so each source reads its own "csrcSynced" entry.
    source->measured = context.workingBlock.flag(cvwire::cfg::kCsrcSynced[static_cast<size_t>(row.id)]) ? 1 : 0;
    source->selectCode = row.selectCode;
    // A source that is not watched counts as locked from the start; a watched one is unlocked until its
    // measurements say otherwise.
    const LONG lock = source->measured != 0 ? kClockNotLocked : kClockLocked;
    source->lockState = lock;
    source->rawLock = lock;
    source->lastRawLock = lock;
    source->defaultRate = kSourceDefaultRate;
    source->pollKind = context.clockPoll[row.id];
    source->setRateKind = row.setRateKind;
    source->measureKind = row.measureKind;
    // The word clock starts with no counter input, until SetWordClockSettings applies a mode from
    // 1 to 6.
    source->counterInput = row.counterInput == kCounterInputByWordClockMode ? kNoCounterInput : row.counterInput;
    return source;
}

}  // namespace

const ClockModeRow* ClockModeRowFor(ULONG clockMode) {
    // The table has five rows. Mode 2 maps to kClockModes[1] (the 96 kHz row), while 0 or 6
    // returns nullptr.
    if (clockMode < 1 || clockMode > sizeof(kClockModes) / sizeof(kClockModes[0])) return nullptr;
    return &kClockModes[clockMode - 1];
}

BOOLEAN CreateClockSources(CardContext& context) {
    for (int i = 0; i < kClockSourceCount; ++i) {
        context.clockSources[i] = CreateClockSource(context, ClockSourceTable[i]);
        // Sources made before the failure stay in the array, and DestroyClockSources frees them.
        if (context.clockSources[i] == nullptr) return FALSE;
    }
    // The default clock mode's windows until the card's configuration applies its own.
    SetClockModeWindows(context, *ClockModeRowFor(kDefaultClockMode));
    // This runs after the windows are set and may replace the word clock's counter input and poll
    // kind.
    SetWordClockSettings(context, context.workingBlock.get(cvwire::cfg::kWcTerm),
                         context.workingBlock.get(cvwire::cfg::kWcMode));
    return TRUE;
}

void SetWordClockSettings(CardContext& context, ULONG termination, ULONG mode) {
    ClockSource* wordClock = context.clockSources[kWordClockSource];
    if (wordClock == nullptr) return;
    // Any nonzero termination is stored as 1.
    wordClock->wordClockTermination = termination != 0 ? 1 : 0;
    wordClock->wordClockMode = static_cast<LONG>(mode);
    wordClock->counterInput = WordClockCounterInput(mode, wordClock->counterInput);
    wordClock->pollKind = WordClockPollKind(mode, wordClock->pollKind);
}

void DestroyClockSources(CardContext& context) {
    // The loop takes each entry by reference and nulls it, so a second call frees nothing twice.
    for (ClockSource*& source : context.clockSources) {
        if (source != nullptr) ExFreePoolWithTag(source, kTagClockSource);
        source = nullptr;
    }
}

void InstallClockPollRoutines(CardContext& context) {
    // The word clock's row holds kPollNone, so it stays unpolled until its mode picks a method.
    for (int i = 0; i < kClockSourceCount; ++i) context.clockPoll[i] = ClockSourceTable[i].pollKind;
}

}  // namespace corvelmk
