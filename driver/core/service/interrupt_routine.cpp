// The interrupt routine only classifies the cause and counts; the block's work runs in the block DPC. It takes
// no lock of its own and allocates nothing.
#include "driver/core/context/performance_time.h"
#include "driver/core/service/interrupt_accounting.h"
#include "driver/core/service/interrupt_service.h"

namespace corvelmk {

InterruptOutcome AccountInterrupt(CardContext& context, ULONG status) {
    const InterruptMasks& masks = context.masks;
    InterruptCounters& irq = context.irq;
    if ((status & masks.cardBits) == 0) return InterruptOutcome::NotMine;
    InterlockedIncrement(&irq.interrupts);

    if ((status & masks.startBit) != 0) {
        irq.currentHalf = 1;
        InterlockedExchange(&irq.pendingBlocks, 0);
        irq.expectedHalf = masks.halfBit;
        InterlockedExchange(&irq.started, 1);
    }
    for (int i = 0; i < kEventCounters; ++i) {
        if ((status & masks.counted[i]) != 0) ++irq.events[i];
    }
    if ((status & masks.blockBit) == 0 || irq.started == 0) return InterruptOutcome::Mine;

    ++irq.blockInterrupts;
    const ULONG half = status & masks.halfBit;
    if (half == irq.expectedHalf) {
        // The same half again: nothing new unless a block still waits, in which case one was missed.
        if (irq.pendingBlocks == 0) return InterruptOutcome::Mine;
        ++irq.missed;
        InterlockedExchangeAdd(&irq.pendingBlocks, 2);
    } else {
        irq.halfOffset += 16;
        irq.expectedHalf = half;
        InterlockedIncrement(&irq.pendingBlocks);
    }
    return InterruptOutcome::QueueDpc;
}

BOOLEAN CardInterruptRoutine(KINTERRUPT* interrupt, PVOID serviceContext) {
    (void)interrupt;
    auto* card = static_cast<CardInstance*>(serviceContext);
    CardContext* context = card != nullptr ? card->context : nullptr;
    if (context == nullptr) return FALSE;
    const ULONG status = ReadRegisterSlot(*context, kSlotStatus);
    const InterruptOutcome outcome = AccountInterrupt(*context, status);
    if (outcome == InterruptOutcome::NotMine) return FALSE;
    if (outcome == InterruptOutcome::QueueDpc && card->dpcDevice != nullptr) {
        // The first block the DPC has not yet taken starts the interrupt-to-DPC time.
        InterlockedCompareExchange64(&context->irq.firstPendingNs, static_cast<LONGLONG>(PerformanceTimeNs()), 0);
        KeInsertQueueDpc(&card->dpcDevice->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(status)), card);
    }
    return TRUE;
}

}  // namespace corvelmk
