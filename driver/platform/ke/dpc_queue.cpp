/*
 * Keeps the DPC queue as a linked list guarded by mutex_, with a non-null DpcData marking each
 * queued DPC. In virtual time drain pops and runs DPCs at DISPATCH_LEVEL on the calling thread
 * until the queue is empty. In real time insert asks the clock for a clockDrain event, and
 * drainAsked_ keeps at most one such event pending. stopClockDrains clears onClock_ and then takes
 * clockDrainRun_, so a drain already running finishes and any later event returns at once.
 */
#include "driver/platform/ke/dpc_queue.h"

#include "driver/platform/ke/kernel.h"
#include "driver/platform/ke/scheduler.h"

#include <string>

namespace cvkernel {

namespace {
// Any non-null value marks a queued DPC.
PVOID QueuedMark(DpcQueue* queue) { return queue; }
}  // namespace

DpcQueue::DpcQueue(Kernel& kernel) : kernel_(kernel) { InitializeListHead(&queue_); }

DpcQueue::~DpcQueue() { stopClockDrains(); }

bool DpcQueue::insert(KDPC* dpc, PVOID argument1, PVOID argument2) {
    bool askDrain = false;
    {
        std::lock_guard lock(mutex_);
        if (dpc->DpcData != nullptr) return false;
        dpc->SystemArgument1 = argument1;
        dpc->SystemArgument2 = argument2;
        dpc->DpcData = QueuedMark(this);
        InsertTailList(&queue_, &dpc->DpcListEntry);
        // Only the first insert since the last drain started asks the clock; three inserts before
        // the event fires schedule one event, and it drains all three.
        askDrain = onClock_ && !drainAsked_;
        if (askDrain) drainAsked_ = true;
    }
    // Due at once: the clock's thread runs it as soon as the event it is firing (if any) returns.
    if (askDrain) kernel_.clock().schedule(0, [this] { clockDrain(); });
    return true;
}

bool DpcQueue::remove(KDPC* dpc) {
    std::lock_guard lock(mutex_);
    if (dpc->DpcData == nullptr) return false;
    RemoveEntryList(&dpc->DpcListEntry);
    dpc->DpcData = nullptr;
    return true;
}

bool DpcQueue::empty() {
    std::lock_guard lock(mutex_);
    return IsListEmpty(&queue_) != FALSE;
}

bool DpcQueue::popLocked(Taken& out) {
    if (IsListEmpty(&queue_)) return false;
    KDPC* dpc = CONTAINING_RECORD(RemoveHeadList(&queue_), KDPC, DpcListEntry);
    // Out of the queue before it runs, so the routine may queue it again.
    dpc->DpcData = nullptr;
    out = {dpc, dpc->DeferredRoutine, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2};
    return true;
}

void DpcQueue::runAtDispatch(const Taken& taken) {
    ThreadState& thread = kernel_.currentThread();
    taken.routine(taken.dpc, taken.context, taken.argument1, taken.argument2);
    // The level is forced back after a report so later DPCs and the final restore of the caller's
    // level start from DISPATCH_LEVEL.
    if (thread.irql != DISPATCH_LEVEL) {
        kernel_.rules().report(Rule::RoutineChangedIrql,
                               "a DPC routine returned at level " + std::to_string(thread.irql) +
                                   " instead of DISPATCH_LEVEL");
        thread.irql = DISPATCH_LEVEL;
    }
}

void DpcQueue::drain() {
    ThreadState& thread = kernel_.currentThread();
    {
        std::lock_guard lock(mutex_);
        // draining_ stops nested drains; DPCs queued while a drain runs are taken by the loop
        // already running, because the lock is dropped while each routine runs.
        if (draining_ || thread.irql >= DISPATCH_LEVEL || IsListEmpty(&queue_)) return;
        draining_ = true;
    }
    const KIRQL old = thread.irql;
    thread.irql = DISPATCH_LEVEL;
    for (;;) {
        Taken taken{};
        {
            std::lock_guard lock(mutex_);
            if (!popLocked(taken)) {
                // Cleared under the same lock that found the queue empty, so an insert after this
                // point can start a new drain.
                draining_ = false;
                break;
            }
        }
        runAtDispatch(taken);
    }
    thread.irql = old;
}

std::size_t DpcQueue::removeInRange(const void* begin, std::size_t size) {
    const auto* first = static_cast<const char*>(begin);
    std::size_t removed = 0;
    std::lock_guard lock(mutex_);
    // Only the start address of each KDPC is compared with the range; next is read before the
    // entry is unlinked.
    for (LIST_ENTRY* entry = queue_.Flink; entry != &queue_;) {
        LIST_ENTRY* next = entry->Flink;
        KDPC* dpc = CONTAINING_RECORD(entry, KDPC, DpcListEntry);
        const auto* at = reinterpret_cast<const char*>(dpc);
        if (at >= first && at < first + size) {
            RemoveEntryList(entry);
            dpc->DpcData = nullptr;
            ++removed;
        }
        entry = next;
    }
    return removed;
}

void DpcQueue::drainOnClock() {
    std::lock_guard lock(mutex_);
    onClock_ = true;
}

void DpcQueue::stopClockDrains() {
    {
        std::lock_guard lock(mutex_);
        onClock_ = false;
        drainAsked_ = true;  // a pending drain event finds nothing to do, and none is asked for again
    }
    // A drain under way on the clock's thread finishes first.
    std::lock_guard running(clockDrainRun_);
}

void DpcQueue::clockDrain() {
    std::lock_guard running(clockDrainRun_);
    {
        std::lock_guard lock(mutex_);
        if (!onClock_) return;
        // Cleared before draining, so an insert during this drain asks the clock for another
        // event.
        drainAsked_ = false;
    }
    drain();
}

}  // namespace cvkernel
