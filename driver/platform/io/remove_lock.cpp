/*
 * Implements remove locks over one interlocked count. Initialising sets it to 1 for the lock
 * itself. An acquire raises it by compare-exchange, and only while it is positive and the removed
 * flag is clear. A release lowers it. The removal ORs in the flag, takes away the caller's hold
 * and the lock's own 1, then waits on the event. The release that brings the count down to exactly
 * the flag value sets that event.
 */
#include "driver/platform/io/remove_lock.h"

#include "driver/platform/base/interlocked.h"
#include "driver/platform/io/io_internal.h"
#include "driver/platform/ke/dispatcher.h"
#include "driver/platform/ke/kernel.h"

using cvkernel::CheckLevel;
using cvkernel::Kernel;
using cvkernel::Rule;

void IoInitializeRemoveLock(PIO_REMOVE_LOCK lock, ULONG tag, ULONG maxLockedMinutes, ULONG highWatermark) {
    (void)tag;
    (void)maxLockedMinutes;
    (void)highWatermark;
    if (lock == nullptr) return;
    // The 1 stands for the lock itself, so the count never reaches 0 while holders come and go;
    // the removal takes it away together with the caller's hold.
    lock->IoCount = 1;
    KeInitializeEvent(&lock->RemoveEvent, NotificationEvent, FALSE);
}

NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK lock, PVOID tag) {
    (void)tag;
    if (lock == nullptr) return STATUS_INVALID_PARAMETER;
    // Only a successful acquire changes the count, so a removed lock is never written by late callers.
    for (;;) {
        const LONG count = lock->IoCount;
        if ((count & kRemoveLockRemoved) != 0 || count <= 0) return STATUS_DELETE_PENDING;
        if (InterlockedCompareExchange(&lock->IoCount, count + 1, count) == count) return STATUS_SUCCESS;
    }
}

void IoReleaseRemoveLock(PIO_REMOVE_LOCK lock, PVOID tag) {
    (void)tag;
    if (lock == nullptr) return;
    const LONG left = InterlockedDecrement(&lock->IoCount);
    // Example: the lock's 1, the remover and one other holder make 3; the removal leaves the flag
    // plus 1, and this holder's release leaves exactly the flag, which wakes the waiter.
    if (left == kRemoveLockRemoved) KeSetEvent(&lock->RemoveEvent, IO_NO_INCREMENT, FALSE);
    // Masking the flag off tests the holder part alone, so a lock released once more than acquired
    // (1 to 0, then to -1) is reported.
    if ((left & ~kRemoveLockRemoved) < 0) {
        Kernel::current().rules().report(Rule::RequestMisuse, "a remove lock was released more often than acquired");
    }
}

void IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK lock, PVOID tag) {
    (void)tag;
    if (lock == nullptr) return;
    Kernel& kernel = Kernel::current();
    // When CheckLevel refuses the level, the lock is neither flagged nor released.
    if (!CheckLevel(kernel, PASSIVE_LEVEL, "IoReleaseRemoveLockAndWait")) return;
    // The flag goes in before the subtraction, so any acquire racing with the removal already
    // fails on the flag test.
    InterlockedOr(&lock->IoCount, kRemoveLockRemoved);
    // The caller's own acquisition and the lock's own count go; what is left are the other holders.
    const LONG left = InterlockedExchangeAdd(&lock->IoCount, -2) - 2;
    // No other holder is left, so no release will set the event and waiting would never end.
    if (left == kRemoveLockRemoved) return;
    KeWaitForSingleObject(&lock->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}
