/*
 * Runs a card's work items on one system thread. QueueWorkItem inserts each item by priority under
 * the spin lock and signals the wake event. The thread takes the head items one at a time, runs
 * them and frees them. StopWorker queues the embedded stop item at priority -1, ahead of all
 * waiting work, waits until the thread has ended, then frees whatever is still queued without
 * running it.
 */
#include "driver/core/service/worker.h"

namespace corvelmk {
namespace {

// Takes the head item, or null when the queue is empty.
WorkItem* TakeHead(Worker& worker) {
    const KIRQL old = KeAcquireSpinLockRaiseToDpc(&worker.queueLock);
    WorkItem* item = nullptr;
    if (!IsListEmpty(&worker.queue)) {
        item = CONTAINING_RECORD(RemoveHeadList(&worker.queue), WorkItem, links);
        // Cleared on removal, so the item is no longer refused as already queued.
        item->linked = 0;
    }
    KeReleaseSpinLock(&worker.queueLock, old);
    return item;
}

// Behind every item whose priority is lower or equal: equal priorities keep their arrival order.
void InsertByPriorityLocked(Worker& worker, WorkItem* item) {
    LIST_ENTRY* at = worker.queue.Flink;
    // Example: in a queue of priorities 0, 0, 1, a new 0 walks past both zeros and stops at the 1,
    // landing third.
    while (at != &worker.queue && CONTAINING_RECORD(at, WorkItem, links)->priority <= item->priority) {
        at = at->Flink;
    }
    InsertTailList(at, &item->links);  // before `at`
    item->linked = 1;
}

void WorkerThread(PVOID context) {
    Worker& worker = *static_cast<Worker*>(context);
    for (;;) {
        // A synchronization event resets on release, so one signal may stand for several queued
        // items; the inner loop drains them all before waiting again.
        KeWaitForSingleObject(&worker.wake, Executive, KernelMode, FALSE, nullptr);
        while (WorkItem* item = TakeHead(worker)) {
            if (item->routine == nullptr) {
                // The stop item: from here on the thread touches nothing of the worker, which may go away.
                InterlockedExchangePointer(&worker.threadHandle, nullptr);
                PsTerminateSystemThread(STATUS_SUCCESS);
                return;
            }
            item->routine(item, item->argument);
            FreeWorkItem(item);
        }
    }
}

// A zero-timeout wait polls whether the thread object is signalled, which it is once the thread
// has terminated. With no object the answer is FALSE, and the caller's loop then rests on the
// thread clearing its handle.
BOOLEAN ThreadHasEnded(PKTHREAD thread) {
    if (thread == nullptr) return FALSE;
    LARGE_INTEGER poll{};
    return KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &poll) == STATUS_SUCCESS ? TRUE : FALSE;
}

}  // namespace

WorkItem* AllocateWorkItem(LONG priority, WorkRoutine routine, PVOID argument) {
    // Non-paged, because the timer DPC allocates periodic items at DISPATCH_LEVEL.
    auto* item = static_cast<WorkItem*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(WorkItem), kTagWorkItem));
    if (item == nullptr) return nullptr;
    RtlZeroMemory(item, sizeof(WorkItem));
    item->priority = priority;
    item->routine = routine;
    item->argument = argument;
    return item;
}

void FreeWorkItem(WorkItem* item) {
    if (item != nullptr) ExFreePoolWithTag(item, kTagWorkItem);
}

// Everything is set up before the thread exists, because the thread waits on the event at once. On
// failure threadHandle stays null, so queueing is refused and StopWorker skips the wait.
NTSTATUS StartWorker(Worker& worker) {
    KeInitializeEvent(&worker.wake, SynchronizationEvent, FALSE);
    KeInitializeSpinLock(&worker.queueLock);
    InitializeListHead(&worker.queue);
    worker.stopping = 0;
    worker.threadObject = nullptr;
    worker.threadHandle = nullptr;

    HANDLE handle = nullptr;
    const NTSTATUS status =
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WorkerThread, &worker);
    if (!NT_SUCCESS(status)) return status;
    worker.threadHandle = handle;
    PVOID object = nullptr;
    // If the reference fails, threadObject stays null: the stop loop then watches only the handle,
    // and no final wait on the thread is possible.
    if (NT_SUCCESS(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr))) {
        worker.threadObject = static_cast<PKTHREAD>(object);
    }
    return STATUS_SUCCESS;
}

NTSTATUS QueueWorkItem(Worker* worker, WorkItem* item) {
    if (worker == nullptr || item == nullptr) return STATUS_UNSUCCESSFUL;
    const KIRQL old = KeAcquireSpinLockRaiseToDpc(&worker->queueLock);
    // Refused when the item is already linked, when stopping is set, or when there is no thread,
    // so nothing enters a queue that no thread will drain.
    const bool refused = item->linked != 0 || worker->stopping != 0 || worker->threadHandle == nullptr;
    if (!refused) InsertByPriorityLocked(*worker, item);
    KeReleaseSpinLock(&worker->queueLock, old);
    if (refused) return STATUS_UNSUCCESSFUL;
    // Signalled after the lock is released; the thread takes items under that same lock.
    KeSetEvent(&worker->wake, 0, FALSE);
    return STATUS_SUCCESS;
}

void StopWorker(Worker& worker) {
    // A worker record that was never initialised (construction failed before it) has a null list head.
    if (worker.queue.Flink == nullptr) return;
    // Kept in a local because the thread nulls worker.threadHandle, and the handle is still needed
    // for ZwClose.
    const HANDLE handle = worker.threadHandle;
    if (handle != nullptr) {
        KIRQL old = KeAcquireSpinLockRaiseToDpc(&worker.queueLock);
        // Set under the queue lock together with the insertion, so no item can be queued behind
        // the stop item.
        worker.stopping = 1;
        worker.stopItem.priority = kWorkPriorityStop;
        worker.stopItem.routine = nullptr;
        InsertByPriorityLocked(worker, &worker.stopItem);
        KeReleaseSpinLock(&worker.queueLock, old);
        KeSetEvent(&worker.wake, 0, FALSE);
        // The thread clears its handle when it takes the stop item; yielding lets it run meanwhile.
        while (worker.threadHandle != nullptr && !ThreadHasEnded(worker.threadObject)) ZwYieldExecution();
        if (worker.threadObject != nullptr) {
            // The cleared handle only shows that the thread has taken the stop item. This wait
            // covers its actual end before the caller may free the worker.
            KeWaitForSingleObject(worker.threadObject, Executive, KernelMode, FALSE, nullptr);
            ObDereferenceObject(worker.threadObject);
            worker.threadObject = nullptr;
        }
        worker.threadHandle = nullptr;
        ZwClose(handle);
    }
    // Also marks a never-started worker as stopping. The drain frees every leftover item but skips
    // the stop item, which belongs to the worker.
    worker.stopping = 1;
    while (WorkItem* item = TakeHead(worker)) {
        if (item != &worker.stopItem) FreeWorkItem(item);
    }
}

}  // namespace corvelmk
