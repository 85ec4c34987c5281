// Events, mutexes and spin locks.
//
// Events and mutexes are dispatcher objects (see dispatcher.h): a mutex is acquired by waiting on it and may be
// acquired again by its owner (each acquisition needs its own release); acquiring one at DISPATCH_LEVEL or
// above is a broken rule. A spin lock raises the caller to DISPATCH_LEVEL for as long as it is held; on the one
// emulated processor, acquiring a spin lock that is already held can never succeed and is reported.
#pragma once

#include "driver/platform/ke/dispatcher.h"
#include "driver/platform/ke/thread.h"

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };

struct KEVENT {
    DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

struct KMUTEX {
    DISPATCHER_HEADER Header;  // SignalState 1 = free, 0 or less = owned (once per acquisition)
    PKTHREAD OwnerThread;
    ULONG Level;
};
using PKMUTEX = KMUTEX*;
using PRKMUTEX = KMUTEX*;

// 0 while free; otherwise it names the holder.
using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state);
// Returns the previous signal state. At most DISPATCH_LEVEL. `wait` is accepted and has no effect.
LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait);
// Returns the previous signal state.
LONG KeResetEvent(PRKEVENT event);
void KeClearEvent(PRKEVENT event);
LONG KeReadStateEvent(PRKEVENT event);

void KeInitializeMutex(PRKMUTEX mutex, ULONG level);
// Returns the previous signal state. Releasing a mutex the caller does not own is a broken rule.
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN wait);
LONG KeReadStateMutex(PRKMUTEX mutex);

void KeInitializeSpinLock(PKSPIN_LOCK spinLock);
// Raises to DISPATCH_LEVEL (the caller must be at or below it) and takes the lock.
void KeAcquireSpinLock(PKSPIN_LOCK spinLock, PKIRQL oldIrql);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK spinLock);
// Releases the lock and returns to `newIrql`, the level saved by the acquisition.
void KeReleaseSpinLock(PKSPIN_LOCK spinLock, KIRQL newIrql);
// For callers already at DISPATCH_LEVEL or above; the level does not change.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK spinLock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK spinLock);
// TRUE when the lock is free at this moment (no acquisition).
BOOLEAN KeTestSpinLock(PKSPIN_LOCK spinLock);
