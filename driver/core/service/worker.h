// One worker thread per card: a priority queue of work items served at passive level. The periodic timer hands
// the card's periodic work to it; teardown stops it with a stop item that overtakes all queued work.
#pragma once

#include "driver/platform/wdm.h"

namespace corvelmk {

constexpr ULONG kTagWorkItem = PoolTag("UNIW");

struct WorkItem;
// Runs on the worker thread at passive level; the worker frees the item afterwards.
using WorkRoutine = void (*)(WorkItem* item, PVOID argument);

// Lower priority values run first; equal values run in arrival order.
constexpr LONG kWorkPriorityStop = -1;
constexpr LONG kWorkPriorityPeriodic = 0;

struct WorkItem {
    LIST_ENTRY links;
    LONG linked;  // set while the item sits in a queue
    LONG priority;
    WorkRoutine routine;  // null: the stop request
    PVOID argument;
};

struct Worker {
    KEVENT wake;           // signalled when an item is queued
    KSPIN_LOCK queueLock;  // the queue is touched from the timer DPC and the worker thread
    LIST_ENTRY queue;      // WorkItem links, ascending priority
    LONG stopping;         // the stop item is queued: nothing else is accepted
    WorkItem stopItem;     // part of the worker, so stopping never depends on an allocation
    PVOID volatile threadHandle;  // cleared by the thread itself as its last act on the queue
    PKTHREAD threadObject;        // referenced: teardown waits for the thread's end on it
};

// Starts the worker's thread. On failure the worker is left with no thread (StopWorker still works).
NTSTATUS StartWorker(Worker& worker);
// Queues the stop item, waits until the thread has gone, frees every item still queued. Harmless on a worker
// that never started.
void StopWorker(Worker& worker);

// A zeroed item from non-paged pool (null when out of memory).
WorkItem* AllocateWorkItem(LONG priority, WorkRoutine routine, PVOID argument);
void FreeWorkItem(WorkItem* item);

// Inserts by priority and wakes the worker. STATUS_UNSUCCESSFUL when the worker or item is missing, the item
// is queued already, or the worker is stopping; the caller keeps the item then. Up to DISPATCH_LEVEL.
NTSTATUS QueueWorkItem(Worker* worker, WorkItem* item);

}  // namespace corvelmk
