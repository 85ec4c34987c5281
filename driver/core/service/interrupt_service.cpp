// Suspend and resume of a card's periodic service, the start of its interrupt service and its stop in the fixed
// teardown order: release claims, suspend and wait for the DPC, disconnect the interrupt, unlist the card.
#include "driver/core/service/interrupt_service.h"

#include "driver/core/settings/tdm_claims.h"
#include "driver/core/entry/card_services.h"
#include "driver/core/hardware/hardware_start.h"

namespace corvelmk {
namespace {

constexpr ULONG kTimerResolution1ms = 10000;  // 100 ns units
constexpr ULONG kDpcWaitStepUs = 10;

void SuspendLocked(CardInstance& card, DriverGlobals& driver) {
    CardContext* context = card.context;
    if (context == nullptr) return;
    if (InterlockedIncrement(&context->suspendCount) != 1 || card.timerListed == 0) return;
    if (--driver.timerUsers == 0) KeCancelTimer(&driver.timer);
}

// Spins until no block DPC of the card runs; the stall lets a DPC on another processor finish.
void WaitForBlockDpc(CardContext& context) {
    while (context.dpc.running != 0) KeStallExecutionProcessor(kDpcWaitStepUs);
}

}  // namespace

void SuspendPeriodicService(CardInstance& card) {
    if (card.driver == nullptr) return;
    const KIRQL old = AcquireTimerListLock(*card.driver);
    SuspendLocked(card, *card.driver);
    ReleaseTimerListLock(*card.driver, old);
}

void ResumePeriodicService(CardInstance& card) {
    CardContext* context = card.context;
    if (context == nullptr || card.driver == nullptr) return;
    DriverGlobals& driver = *card.driver;
    bool firstUser = false;
    const KIRQL old = AcquireTimerListLock(driver);
    const LONG count = InterlockedDecrement(&context->suspendCount);
    if (count < 0) {
        // A resume without its suspend changes nothing.
        InterlockedIncrement(&context->suspendCount);
    } else if (count == 0 && card.timerListed != 0 && ++driver.timerUsers == 1) {
        firstUser = true;
        ArmPeriodicTimer(driver, driver.timerIntervalUs);
    }
    ReleaseTimerListLock(driver, old);
    if (firstUser) ExSetTimerResolution(kTimerResolution1ms, TRUE);
}

void SuspendAndWait(CardInstance& card) {
    SuspendPeriodicService(card);
    if (card.context != nullptr) WaitForBlockDpc(*card.context);
}

int StartInterrupt(CardInstance& card, NTSTATUS& connectStatus) {
    connectStatus = STATUS_SUCCESS;
    CardContext* context = card.context;
    if (context == nullptr || card.driver == nullptr) return kCardNoContext;
    if (card.interruptCount < 1 || card.interruptObject != nullptr || card.timerListed != 0) {
        connectStatus = STATUS_DEVICE_CONFIGURATION_ERROR;
        return kCardInterruptConnectFailed;
    }
    const InterruptResource& resource = card.interrupts[0];
    const auto irql = static_cast<KIRQL>(resource.level);
    KeInitializeSpinLock(&card.interruptSpinLock);
    const NTSTATUS status =
        IoConnectInterrupt(&card.interruptObject, CardInterruptRoutine, &card, &card.interruptSpinLock,
                           resource.vector, irql, irql, LevelSensitive, TRUE, resource.affinity, FALSE);
    if (!NT_SUCCESS(status)) {
        card.interruptObject = nullptr;
        connectStatus = status == STATUS_INVALID_PARAMETER ? STATUS_DEVICE_CONFIGURATION_ERROR : status;
        return kCardInterruptConnectFailed;
    }

    DriverGlobals& driver = *card.driver;
    const KIRQL old = AcquireTimerListLock(driver);
    InsertTailList(&driver.timerCards, &context->timerListEntry);
    card.timerListed = 1;
    ReleaseTimerListLock(driver, old);

    ResumePeriodicService(card);
    return FirstService(*context);
}

void StopInterruptService(CardInstance& card) {
    CardContext* context = card.context;
    if (context != nullptr) {
        ReleaseAllTdmClaims(*context);
        SuspendAndWait(card);
        // The engine stops before its interrupt goes: a running engine would keep the shared line asserted.
        while (context->dmaStartCount > 0) StopDma(*context);
    }
    if (card.interruptObject != nullptr) {
        IoDisconnectInterrupt(card.interruptObject);
        card.interruptObject = nullptr;
    }
    // A DPC the last interrupts queued must not run on a context that is about to go.
    if (card.dpcDevice != nullptr) KeRemoveQueueDpc(&card.dpcDevice->Dpc);
    if (context != nullptr) WaitForBlockDpc(*context);
    if (card.timerListed != 0 && card.driver != nullptr) {
        const KIRQL old = AcquireTimerListLock(*card.driver);
        if (context != nullptr) RemoveEntryList(&context->timerListEntry);
        card.timerListed = 0;
        ReleaseTimerListLock(*card.driver, old);
    }
}

}  // namespace corvelmk
