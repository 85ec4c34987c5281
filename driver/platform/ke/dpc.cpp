/*
 * Checks DPC calls and forwards them to the kernel's DPC queue. KeInitializeDpc writes the
 * signature that CheckDpc looks for, so inserting or removing a null or unprepared DPC is reported
 * and returns FALSE.
 */
#include "driver/platform/ke/dpc.h"

#include "driver/platform/ke/dpc_queue.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/ke/object_state.h"
#include "driver/platform/ke/scheduler.h"

using cvkernel::Kernel;
using cvkernel::Rule;

namespace {

bool CheckDpc(Kernel& kernel, PRKDPC dpc, const char* call) {
    if (dpc != nullptr && dpc->Signature == cvkernel::kObjectSignature) return true;
    kernel.rules().report(Rule::UninitializedObject, std::string(call) + " on a DPC that KeInitializeDpc never prepared");
    return false;
}

}  // namespace

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE deferredRoutine, PVOID deferredContext) {
    dpc->Type = 0x13;  // DpcObject
    dpc->Importance = 1;
    dpc->Number = 0;
    dpc->Signature = cvkernel::kObjectSignature;
    dpc->DpcListEntry.Flink = dpc->DpcListEntry.Blink = nullptr;
    dpc->DeferredRoutine = deferredRoutine;
    dpc->DeferredContext = deferredContext;
    dpc->SystemArgument1 = dpc->SystemArgument2 = nullptr;
    // A null DpcData marks the DPC as not queued, so a freshly initialised DPC can be inserted.
    dpc->DpcData = nullptr;
}

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2) {
    Kernel& kernel = Kernel::current();
    if (!CheckDpc(kernel, dpc, "KeInsertQueueDpc")) return FALSE;
    // FALSE here means the DPC was queued already; the queue refuses it before overwriting the
    // arguments of the first insert.
    if (!kernel.dpcs().insert(dpc, systemArgument1, systemArgument2)) return FALSE;
    // Queued from below DISPATCH_LEVEL, the DPC interrupts the caller at once.
    if (kernel.isVirtual() && kernel.currentThread().irql < DISPATCH_LEVEL) kernel.dpcs().drain();
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) {
    Kernel& kernel = Kernel::current();
    if (!CheckDpc(kernel, dpc, "KeRemoveQueueDpc")) return FALSE;
    return kernel.dpcs().remove(dpc) ? TRUE : FALSE;
}
