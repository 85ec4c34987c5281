// The card's periodic work, on its worker thread about every fifth timer tick, under the card's mixer mutex:
// clock-source polling one source at a time, the SyncBus watch on every second run and the level words of the
// on-board mixer on every fourth.
#include "driver/audio/clock/clock_section.h"
#include "driver/audio/mixer/mixer_engine.h"
#include "driver/core/service/interrupt_service.h"

namespace corvelmk {
namespace {

constexpr LONG kSyncBusEvery = 2;
constexpr LONG kLevelsEvery = 4;

}  // namespace

void PeriodicWork(WorkItem* item, PVOID argument) {
    (void)item;
    auto* context = static_cast<CardContext*>(argument);
    if (context == nullptr) return;
    KeWaitForSingleObject(&context->mixerMutex, Executive, KernelMode, FALSE, nullptr);
    const LONG run = ++context->poll.runs;
    MeasureStep(*context);
    if (run % kSyncBusEvery == 0) {
        SyncBusWatch(*context);
        ++context->poll.syncBusRuns;
    }
    if (run % kLevelsEvery == 0 && context->hardwareGood != 0) UpdateLevels(*context);
    KeReleaseMutex(&context->mixerMutex, FALSE);
}

}  // namespace corvelmk
