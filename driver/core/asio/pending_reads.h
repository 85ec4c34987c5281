// The queue of a client file's pending read requests, safe against cancellation: a queued request carries a
// cancel routine that takes it off the queue and completes it with STATUS_CANCELLED; whoever takes a request
// off first (the queue or the cancel) owns it. The lock is a spin lock, so the block DPC can take from it.
#pragma once

#include "driver/platform/wdm.h"

namespace corvelmk {

struct PendingReadQueue {
    KSPIN_LOCK lock;
    LIST_ENTRY requests;  // IRP::Tail.ListEntry, oldest first
    LONG count;
};

void InitPendingReads(PendingReadQueue& queue);
// Marks the read pending and queues it with its capacity (bytes after the 16-byte header).
void InsertPendingRead(PendingReadQueue& queue, PIRP irp, ULONG capacity);
// The oldest queued read, now owned by the caller, and its capacity; null when none is queued.
PIRP RemovePendingRead(PendingReadQueue& queue, ULONG& capacity);
// Completes every queued read with STATUS_CANCELLED.
void CancelPendingReads(PendingReadQueue& queue);

}  // namespace corvelmk
