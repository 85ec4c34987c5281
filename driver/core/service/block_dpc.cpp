// The per-block work at dispatch level. At most two blocks per run, so a burst of missed interrupts never makes
// one run long; the remainder of a burst is dropped with the pending count.
#include "driver/audio/pairs/pump.h"
#include "driver/core/context/performance_time.h"
#include "driver/core/service/block_statistics.h"
#include "driver/core/service/interrupt_accounting.h"
#include "driver/core/service/interrupt_service.h"

namespace corvelmk {

void ProcessBlock(CardContext& context) {
    ++context.dpc.processedBlocks;
    if (context.audioRegistered == 0 || context.hardwareGood == 0) return;
    if (!AcquireHardwareLock(context)) return;
    PumpBlock(context);
    ReleaseHardwareLock(context);
}

void RunBlockDpc(CardContext& context) {
    if (InterlockedIncrement(&context.dpc.running) != 1) {
        ++context.dpc.reentries;
    } else {
        const LONG pending = InterlockedExchange(&context.irq.pendingBlocks, 0);
        const LONGLONG signalled = InterlockedExchange64(&context.irq.firstPendingNs, 0);
        if (pending > 0 && signalled > 0) {
            const ULONGLONG now = PerformanceTimeNs();
            const auto since = static_cast<ULONGLONG>(signalled);
            RecordInterruptToDpc(context, now > since ? now - since : 0);
        }
        if (pending > 0) {
            const int blocks = (pending % 2 != 0) ? 1 : 2;
            for (int i = 0; i < blocks; ++i) {
                ProcessBlock(context);
                context.irq.currentHalf ^= 1;
            }
            if (pending > blocks) CountDroppedBlocks(context, pending - blocks);
        }
    }
    InterlockedDecrement(&context.dpc.running);
}

void CardBlockDpc(PKDPC dpc, PDEVICE_OBJECT device, PIRP status, PVOID card) {
    (void)dpc;
    (void)device;
    (void)status;
    auto* instance = static_cast<CardInstance*>(card);
    if (instance != nullptr && instance->context != nullptr) RunBlockDpc(*instance->context);
}

}  // namespace corvelmk
