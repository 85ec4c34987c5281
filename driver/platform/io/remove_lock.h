// Remove locks: a driver holds one for the time it works on a device's records in a request, and its removal
// waits until every holder has let go; an acquire after the removal began fails with STATUS_DELETE_PENDING.
//
// The lock lives where the requests find it (a device extension) and is 16 bytes: the count of holders with the
// removed flag in its top bit, and the event the last holder sets once the lock is removed. A lock whose removal
// has finished may be initialised again for a device that starts again: an acquire that failed never wrote it.
#pragma once

#include "driver/platform/base/status.h"
#include "driver/platform/base/types.h"
#include "driver/platform/ke/sync.h"

struct IO_REMOVE_LOCK {
    LONG IoCount;  // holders, plus 1 for the lock itself until its removal; kRemoveLockRemoved once removed
    KEVENT RemoveEvent;
};
using PIO_REMOVE_LOCK = IO_REMOVE_LOCK*;

constexpr LONG kRemoveLockRemoved = static_cast<LONG>(0x40000000);

// `tag`, `maxLockedMinutes` and `highWatermark` are accepted and have no effect.
void IoInitializeRemoveLock(PIO_REMOVE_LOCK lock, ULONG tag, ULONG maxLockedMinutes, ULONG highWatermark);
// STATUS_SUCCESS and one more holder, or STATUS_DELETE_PENDING once the removal has begun. At most DISPATCH_LEVEL.
NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK lock, PVOID tag);
void IoReleaseRemoveLock(PIO_REMOVE_LOCK lock, PVOID tag);
// Called with one acquisition held (which this gives back): marks the lock removed, so that no acquire succeeds
// any more, and waits until every other holder has released. PASSIVE_LEVEL.
void IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK lock, PVOID tag);
