/*
 * Measures the card's clock sources one at a time, round robin over the source slots, through
 * repeated MeasureStep calls. A step selects a source's counter input, later steps read the
 * counter until it has a result, and Measure turns that frequency into a debounced lock state and
 * a rounded rate. Measure reports changes through RateChanged before the next source's input is
 * selected.
 */
#include "driver/audio/clock/clock_measure.h"

#include "driver/audio/clock/clock_events.h"
#include "driver/audio/clock/clock_rates.h"
#include "driver/audio/clock/clock_section.h"
#include "driver/core/hardware/register_slots.h"

namespace corvelmk {
namespace {

constexpr ULONG kCountMask = 0xFFFF;
constexpr ULONG kPeriodFresh = 1u << 16;

// The first step for a source: its counter input is chosen (the period method also discards one reading).
void SelectCounterInput(CardContext& context, ClockSource& source) {
    if (source.pollKind == kPollFrequency) {
        WriteRegisterSlot(context, kSlotFrequencyInput, static_cast<ULONG>(source.counterInput));
    } else if (source.pollKind == kPollPeriod) {
        WriteRegisterSlot(context, kSlotPeriodInput, static_cast<ULONG>(source.counterInput));
        source.countdown = kPeriodCountdown;
        (void)ReadRegisterSlot(context, kSlotPeriodCount);
    }
}

// A later step: TRUE with `frequency` once the source's counter has a result.
BOOLEAN ReadCounter(CardContext& context, ClockSource& source, ULONG& frequency) {
    if (source.pollKind == kPollFrequency) {
        frequency = FrequencyFromCount(ReadRegisterSlot(context, kSlotFrequencyCount) & kCountMask);
        return TRUE;
    }
    if (source.pollKind == kPollPeriod) {
        const ULONG value = ReadRegisterSlot(context, kSlotPeriodCount);
        // Only readings with bit 16 set count down, so a period source needs kPeriodCountdown
        // fresh readings after its input was selected; until then the step ends without a result.
        if ((value & kPeriodFresh) != 0 && source.countdown > 0) --source.countdown;
        if (source.countdown != 0) return FALSE;
        frequency = FrequencyFromPeriod(value & kCountMask);
        return TRUE;
    }
    frequency = 0;  // no read routine: the measure routine runs on nothing
    return TRUE;
}

}  // namespace

ULONG FrequencyFromCount(ULONG count) {
    // For example, count 3072 gives 3072 x 4000 >> 8 = 48000, which rounds to the 50 Hz step
    // 48000.
    const ULONG x = (count * 4000) >> 8;
    return 50 * ((x * 1000 / 50 + 500) / 1000);
}

ULONG FrequencyFromPeriod(ULONG count) {
    if (count == 0 || count == kCountMask) return 0;
    // Single precision, as the card's counter arithmetic is specified.
    const float hundreds = 1600000.0f / static_cast<float>(count + 1) + 0.5f;
    return 100 * static_cast<ULONG>(hundreds);
}

ULONG SourceFrequency(const ClockSource& source, ULONG frequency) {
    if (source.measureKind != kMeasureWordClock) return frequency;
    switch (source.wordClockMode) {
        case 1:
        case 6: return frequency * 4;
        case 2:
        case 5: return frequency * 2;
        case 3:
        case 4: return frequency;
        default: return 0;
    }
}

ULONG RoundedRate(ULONG frequency) {
    ULONG step = 25;
    if (frequency >= 130001) {
        step = 400;
    } else if (frequency >= 100001) {
        step = 200;
    } else if (frequency >= 30001) {
        step = 100;
    } else if (frequency >= 20001) {
        step = 50;
    }
    // 48010 lies in the 100 Hz band: 48010 x 1000 / 100 = 480100, plus 500, divided by 1000 = 480,
    // giving 48000.
    return step * ((frequency * 1000 / step + 500) / 1000);
}

ULONG Measure(ClockSource& source, ULONG frequency) {
    // An unmeasured source always counts as locked.
    const LONG raw = RateInWindow(source, frequency) || source.measured == 0 ? kClockLocked : kClockNotLocked;
    source.rawLock = raw;
    if (source.measured != 0) {
        // A reading that differs from the last one restarts the run. The state changes on the 11th
        // call in a row with the same reading, once lockDebounce has reached 10.
        if (raw != source.lastRawLock) source.lockDebounce = 0;
        if (source.lockDebounce < kLockDebounceCalls) {
            ++source.lockDebounce;
        } else if (raw != source.lockState) {
            source.lockState = raw;
            RateChanged(source, kClockEventLock, static_cast<ULONG>(raw));
        }
        source.lastRawLock = raw;
    } else {
        source.lockState = raw;
    }
    // While the source is not locked, rounding and the rate debounce are skipped and
    // lastRoundedRate is not updated.
    if (source.lockState != kClockLocked) return 0;
    const ULONG rounded = RoundedRate(frequency);
    if (rounded != source.measuredRate) {
        if (rounded == source.lastRoundedRate) {
            --source.stabilityCount;
        } else {
            // A new rounded value sets the count to 2, and two more equal readings bring it to 0,
            // so the third equal reading is taken.
            source.stabilityCount = kRateDebounceReadings - 1;
        }
        if (source.stabilityCount == 0) {
            source.measuredRate = rounded;
            RateChanged(source, kClockEventRate, rounded);
        }
    }
    source.lastRoundedRate = rounded;
    return source.measuredRate;
}

void MeasureStep(CardContext& context) {
    PollState& poll = context.poll;
    if (poll.source < 0 || poll.source >= kClockSources) poll.source = 0;
    ClockSource* source = context.clockSources[poll.source];
    if (source == nullptr) return;
    // Phase 0 happens only once, because after each reading the next source's input is selected at
    // once and later calls go straight to reading.
    if (poll.phase == 0) {
        SelectCounterInput(context, *source);
        poll.phase = 1;
        return;
    }
    ULONG frequency = 0;
    if (!ReadCounter(context, *source, frequency)) return;
    (void)Measure(*source, SourceFrequency(*source, frequency));
    poll.source = (poll.source + 1) % kClockSources;
    if (ClockSource* next = context.clockSources[poll.source]) SelectCounterInput(context, *next);
}

}  // namespace corvelmk
