// The clock section's per-call cost: one step of the measurement cycle (the periodic work runs one every
// 2.5 ms per card) and one AttachClock/DetachClock pair (every pair open and close). The card is a bare model
// without a register window, so the figures are the clock logic's own, not the simulated bus's.
#include "driver/audio/clock/clock_attach.h"
#include "driver/audio/clock/clock_section.h"
#include "driver/core/context/card_context.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace corvelmk {
namespace {

struct BareClockCard {
    std::unique_ptr<CardContext> context = std::make_unique<CardContext>();
    ClockSource sources[kClockSources]{};
    SyncGroup group{};
    DmaEngine engine{};
    ChannelPair pair{};

    BareClockCard() {
        CardContext& c = *context;
        for (LONG i = 0; i < kClockSources; ++i) {
            const ClockSourceTableRow& row = ClockSourceTable[i];
            ClockSource& s = sources[i];
            s.card = &c;
            s.index = i;
            s.settable = row.settable;
            s.measured = i == 0 ? 0 : 1;
            s.selectCode = row.selectCode;
            s.counterInput = row.counterInput < 0 ? 2 : row.counterInput;
            s.pollKind = i == 1 ? kPollPeriod : row.pollKind;
            s.setRateKind = row.setRateKind;
            s.measureKind = row.measureKind;
            s.wordClockMode = 4;
            s.minimumRate = 4800;
            s.maximumRate = 164000;
            s.defaultRate = 44100;
            s.lockState = s.measured != 0 ? kClockNotLocked : kClockLocked;
            c.clockSources[i] = &s;
        }
        group.card = &c;
        group.currentSource = 0;
        group.idle = 1;
        group.noPreference = 1;
        group.switchMode = 0;
        group.engine = &engine;
        engine.card = &c;
        engine.syncGroup = &group;
        sources[0].syncGroup = &group;
        c.syncGroup = &group;
        c.dmaEngine = &engine;
        c.clock.defaultRate = 44100;
        c.clock.keepLastRate = 1;
        pair.card = &c;
        pair.engine = &engine;
        pair.clockPreference = kNoClockPreference;
    }
};

void BM_MeasureStep(benchmark::State& state) {
    BareClockCard card;
    for (auto _ : state) MeasureStep(*card.context);
    benchmark::DoNotOptimize(card.context->poll.source);
}
BENCHMARK(BM_MeasureStep);

void BM_AttachDetachClock(benchmark::State& state) {
    BareClockCard card;
    for (auto _ : state) {
        ULONG rate = 48000;
        const LONG attached = AttachClock(card.pair, rate);
        benchmark::DoNotOptimize(attached);
        DetachClock(card.pair);
    }
    if (card.group.users != 0) state.SkipWithError("the group kept a user");
}
BENCHMARK(BM_AttachDetachClock);

}  // namespace
}  // namespace corvelmk

BENCHMARK_MAIN();
