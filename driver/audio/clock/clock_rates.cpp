/*
 * Works out a clock source's rate window and current rate, and sets a requested rate: it programs
 * the internal generator's word and, on a SyncBus master, passes the rate on to the bus clock. It
 * also waits for a source to report its rate and writes the converters' rate band for the clock
 * mode.
 */
#include "driver/audio/clock/clock_rates.h"

#include "driver/audio/clock/clock_events.h"
#include "driver/core/hardware/register_slots.h"

namespace corvelmk {
namespace {

constexpr LONG kSyncBusSource = 3;
constexpr ULONG kRateBandMask = 0x7;

struct Band {
    ULONG low;
    ULONG high;
};

// Bands 0-4 of clock modes 1-3; modes 4 and 5 have one band (code 0) for every rate.
constexpr Band kBands[3][5] = {
    {{124001, 272000}, {62001, 124000}, {31001, 62000}, {15501, 31000}, {7000, 15500}},
    {{62001, 136000}, {31001, 62000}, {15501, 31000}, {7801, 15500}, {3500, 7800}},
    {{31001, 68000}, {15501, 31000}, {7801, 15500}, {3901, 7800}, {1800, 3900}},
};

ULONG Difference(ULONG a, ULONG b) { return a > b ? a - b : b - a; }

}  // namespace

BOOLEAN RateInWindow(const ClockSource& source, ULONG rate) {
    if (source.discreteCount > 0) {
        // Only the first and last discrete rates are compared, so any rate between them is in the
        // window. A count above kDiscreteRates is capped.
        const LONG last = source.discreteCount <= kDiscreteRates ? source.discreteCount - 1 : kDiscreteRates - 1;
        return rate >= source.discreteRates[0] && rate <= source.discreteRates[last] ? TRUE : FALSE;
    }
    return rate >= source.minimumRate && rate <= source.maximumRate ? TRUE : FALSE;
}

LONG SetRate(ClockSource& source, ULONG rate) {
    if (!RateInWindow(source, rate)) return kRateNotTaken;
    if (rate == source.requestedRate) return kRateNotTaken;
    CardContext& context = *source.card;
    if (source.setRateKind == kSetRateGenerator) WriteRegisterSlot(context, kSlotGenerator, GeneratorWord(rate));
    source.requestedRate = rate;
    // When 0 is taken, it is recorded as requested but leaves setRate and the change mark
    // untouched.
    if (rate != 0) {
        source.setRate = rate;
        source.status |= kClockRateChangeMark;
    }
    // Every source of the card is measured, so its change is reported once the measurement sees it.
    const ClockState& clock = context.clock;
    // The bus clock index must differ from the SyncBus index and name an existing source before
    // the rate is passed on.
    if (source.index == kSyncBusSource && clock.syncBusMaster != 0 && clock.syncBusClock != kSyncBusSource &&
        clock.syncBusClock < static_cast<ULONG>(kClockSources) && context.clockSources[clock.syncBusClock] != nullptr) {
        (void)SetRate(*context.clockSources[clock.syncBusClock], rate);
    }
    return kRateTaken;
}

ULONG CurrentRate(const ClockSource& source) {
    if (source.lockState != kClockLocked) return 0;
    // The tolerance is 2 % of the set rate. A set rate of 48000 allows 960, so a measured 48100
    // reports 48000 and a measured 44100 reports 44100.
    if (source.setRate != 0 && Difference(source.measuredRate, source.setRate) <= source.setRate / 50) {
        return source.setRate;
    }
    return source.measuredRate;
}

ULONG SelectionRate(const ClockSource& source) {
    return source.lockState == kClockLocked ? source.measuredRate : 0;
}

ULONG WaitRate(ClockSource& source) {
    // Rates are compared in hundreds of Hz, so a requested 44100 is met by any current rate from
    // 44100 to 44199.
    const ULONG target = source.requestedRate / 100;
    LARGE_INTEGER start;
    KeQuerySystemTime(&start);
    for (;;) {
        const ULONG seen = CurrentRate(source) / 100;
        if (seen == target) return seen * 100;
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        // System time counts in 100 ns units.
        if ((now.QuadPart - start.QuadPart) / 10000 >= kWaitRateLimitMs) return seen * 100;
        LARGE_INTEGER delay;
        // The negative value makes this a relative delay.
        delay.QuadPart = -static_cast<LONGLONG>(kWaitRateStepMs) * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
}

LONG RateBandCode(ULONG clockMode, ULONG rate) {
    // For example, in mode 1 a rate of 48000 lies in 31001-62000 and gives code 2, while mode 2
    // puts 48000 in code 1.
    if (clockMode == 4 || clockMode == 5) return 0;
    if (clockMode < 1 || clockMode > 3) return -1;
    for (LONG code = 0; code < 5; ++code) {
        const Band& band = kBands[clockMode - 1][code];
        if (rate >= band.low && rate <= band.high) return code;
    }
    return -1;
}

void SetSpeedBand(CardContext& context, ULONG rate) {
    const LONG code = RateBandCode(context.clock.clockMode, rate);
    if (code < 0) return;
    const ULONG shadow = RegisterSlotShadow(context, kSlotRateBand);
    if ((shadow & kRateBandMask) == static_cast<ULONG>(code)) return;
    WriteRegisterSlot(context, kSlotRateBand, (shadow & ~kRateBandMask) | static_cast<ULONG>(code));
}

}  // namespace corvelmk
