/*
 * Keeps a client's pending reads in a spin-locked list. Each IRP's DriverContext slots hold its
 * queue and its capacity. Insert arms a cancel routine, Remove takes the oldest read whose cancel
 * routine it can still clear, and the cancel routine unlinks a read under the same lock, so
 * exactly one side completes each read.
 */
#include "driver/core/asio/pending_reads.h"

namespace corvelmk {
namespace {

// DriverContext slots of a queued read.
constexpr int kQueueSlot = 0;
constexpr int kCapacitySlot = 1;

// Remove clears this slot, so a null queue means no list holds the IRP any more.
PendingReadQueue* QueueOf(PIRP irp) { return static_cast<PendingReadQueue*>(irp->Tail.DriverContext[kQueueSlot]); }

void CancelQueuedRead(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    PendingReadQueue* queue = QueueOf(irp);
    // With a null queue the read was already taken off the list, and it is only completed.
    if (queue != nullptr) {
        KIRQL irql;
        KeAcquireSpinLock(&queue->lock, &irql);
        RemoveEntryList(&irp->Tail.ListEntry);
        --queue->count;
        KeReleaseSpinLock(&queue->lock, irql);
    }
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

}  // namespace

void InitPendingReads(PendingReadQueue& queue) {
    KeInitializeSpinLock(&queue.lock);
    InitializeListHead(&queue.requests);
    queue.count = 0;
}

void InsertPendingRead(PendingReadQueue& queue, PIRP irp, ULONG capacity) {
    irp->Tail.DriverContext[kQueueSlot] = &queue;
    // The capacity travels in a pointer-sized slot and is cut back to ULONG in Remove.
    irp->Tail.DriverContext[kCapacitySlot] = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(capacity));
    IoMarkIrpPending(irp);
    KIRQL irql;
    KeAcquireSpinLock(&queue.lock, &irql);
    InsertTailList(&queue.requests, &irp->Tail.ListEntry);
    ++queue.count;
    // The cancel routine is set inside the lock after the read is linked, so a cancel running at
    // any later point finds it in the list.
    IoSetCancelRoutine(irp, CancelQueuedRead);
    KeReleaseSpinLock(&queue.lock, irql);
}

PIRP RemovePendingRead(PendingReadQueue& queue, ULONG& capacity) {
    KIRQL irql;
    KeAcquireSpinLock(&queue.lock, &irql);
    PIRP taken = nullptr;
    for (LIST_ENTRY* at = queue.requests.Flink; at != &queue.requests; at = at->Flink) {
        PIRP irp = CONTAINING_RECORD(at, IRP, Tail.ListEntry);
        // A read whose cancel routine is already gone is being cancelled: the cancel takes it off.
        if (IoSetCancelRoutine(irp, nullptr) == nullptr) continue;
        RemoveEntryList(at);
        --queue.count;
        taken = irp;
        break;
    }
    KeReleaseSpinLock(&queue.lock, irql);
    if (taken != nullptr) {
        capacity = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(taken->Tail.DriverContext[kCapacitySlot]));
        taken->Tail.DriverContext[kQueueSlot] = nullptr;
    }
    return taken;
}

// Loops until Remove finds nothing. Reads whose cancel is already under way are left for their
// cancel routine to complete.
void CancelPendingReads(PendingReadQueue& queue) {
    ULONG capacity = 0;
    while (PIRP irp = RemovePendingRead(queue, capacity)) {
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
}

}  // namespace corvelmk
