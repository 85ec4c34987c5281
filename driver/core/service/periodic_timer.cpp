// One driver-wide one-shot timer serves every running card. Each tick hands every fifth tick's periodic work to
// the card's worker; the timer re-arms itself with the time the tick took subtracted, never less than 500 us
// ahead. A tick that finds the previous one still running is counted as an overrun and leaves the re-arming to
// the running one. A periodic work item that cannot be had is counted as dropped.
#include "driver/core/entry/card_services.h"
#include "driver/core/service/interrupt_service.h"

namespace corvelmk {
namespace {

constexpr LONGLONG kMicrosecondsPerSecond = 1000000;
constexpr LONGLONG kHundredNsPerUs = 10;

void TickCardsLocked(DriverGlobals& driver) {
    for (LIST_ENTRY* entry = driver.timerCards.Flink; entry != &driver.timerCards; entry = entry->Flink) {
        CardContext* context = CONTAINING_RECORD(entry, CardContext, timerListEntry);
        if (context->suspendCount != 0) continue;
        if (++context->tickCount % kTicksPerPeriodicWork != 0) continue;
        // A work item that cannot be had is dropped and counted: the next fifth tick brings the next one.
        WorkItem* item = AllocateWorkItem(kWorkPriorityPeriodic, PeriodicWork, context);
        if (item != nullptr && NT_SUCCESS(QueueWorkItem(&context->worker, item))) continue;
        FreeWorkItem(item);
        InterlockedIncrement(&driver.timerState.droppedWork);
    }
}

}  // namespace

void ArmPeriodicTimer(DriverGlobals& driver, LONGLONG dueUs) {
    LARGE_INTEGER due{};
    due.QuadPart = -dueUs * kHundredNsPerUs;
    KeSetTimerEx(&driver.timer, due, 0, &driver.timerDpc);
}

void InitPeriodicTimer(DriverGlobals& driver) {
    KeInitializeDpc(&driver.timerDpc, PeriodicTimerDpc, &driver);
    KeInitializeTimer(&driver.timer);
    InitializeListHead(&driver.timerCards);
    driver.timerState = {};
    driver.timerUsers = 0;
}

KIRQL AcquireTimerListLock(DriverGlobals& driver) {
    KIRQL old = PASSIVE_LEVEL;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    while (InterlockedCompareExchange(&driver.timerState.listLock, 1, 0) != 0) KeStallExecutionProcessor(1);
    return old;
}

void ReleaseTimerListLock(DriverGlobals& driver, KIRQL old) {
    InterlockedExchange(&driver.timerState.listLock, 0);
    KeLowerIrql(old);
}

void PeriodicTimerDpc(KDPC* dpc, PVOID deferredContext, PVOID argument1, PVOID argument2) {
    (void)dpc;
    (void)argument1;
    (void)argument2;
    DriverGlobals& driver = *static_cast<DriverGlobals*>(deferredContext);
    LARGE_INTEGER frequency{};
    const LARGE_INTEGER start = KeQueryPerformanceCounter(&frequency);
    if (InterlockedCompareExchange(&driver.timerState.dpcRunning, 1, 0) != 0) {
        InterlockedIncrement(&driver.timerState.overruns);
        return;
    }
    const KIRQL old = AcquireTimerListLock(driver);
    TickCardsLocked(driver);
    ReleaseTimerListLock(driver, old);
    InterlockedExchange(&driver.timerState.dpcRunning, 0);

    const LARGE_INTEGER end = KeQueryPerformanceCounter(nullptr);
    const LONGLONG elapsedUs =
        frequency.QuadPart > 0 ? (end.QuadPart - start.QuadPart) * kMicrosecondsPerSecond / frequency.QuadPart : 0;
    LONGLONG dueUs = static_cast<LONGLONG>(driver.timerIntervalUs) - elapsedUs;
    if (dueUs < kMinTimerDueUs) dueUs = kMinTimerDueUs;
    // The last card suspended cancelled the timer (under the list lock); a tick that was already under way
    // must not revive it.
    const KIRQL relock = AcquireTimerListLock(driver);
    if (driver.timerUsers > 0) ArmPeriodicTimer(driver, dueUs);
    ReleaseTimerListLock(driver, relock);
}

}  // namespace corvelmk
