// Interrupt objects. IoConnectInterrupt attaches an interrupt service routine to an interrupt line; while the
// line is asserted (level-triggered) the kernel runs the routine at the object's synchronize level holding its
// interrupt spin lock, on top of whatever the processor was doing, unless the processor is already at or above
// the line's level, in which case the interrupt waits until the level drops. KeSynchronizeExecution runs a
// routine under the same level and lock, so it never overlaps the service routine.
#pragma once

#include "driver/platform/ke/irql.h"
#include "driver/platform/base/status.h"
#include "driver/platform/ke/sync.h"

enum KINTERRUPT_MODE { LevelSensitive = 0, Latched = 1 };

struct KINTERRUPT;
using PKINTERRUPT = KINTERRUPT*;

// TRUE when the interrupt was the device's (claimed).
using KSERVICE_ROUTINE = BOOLEAN(KINTERRUPT* Interrupt, PVOID ServiceContext);
using PKSERVICE_ROUTINE = KSERVICE_ROUTINE*;
using KSYNCHRONIZE_ROUTINE = BOOLEAN(PVOID SynchronizeContext);
using PKSYNCHRONIZE_ROUTINE = KSYNCHRONIZE_ROUTINE*;

// PASSIVE_LEVEL only. Irql must be a device level (above DISPATCH_LEVEL) and SynchronizeIrql at least Irql; a
// line may be shared only when every connection asks to share it. Only level-sensitive interrupts are
// supported (Latched gives STATUS_NOT_SUPPORTED). `spinLock` null: the object brings its own lock.
NTSTATUS IoConnectInterrupt(PKINTERRUPT* interruptObject, PKSERVICE_ROUTINE serviceRoutine, PVOID serviceContext,
                            PKSPIN_LOCK spinLock, ULONG vector, KIRQL irql, KIRQL synchronizeIrql,
                            KINTERRUPT_MODE interruptMode, BOOLEAN shareVector, KAFFINITY processorEnableMask,
                            BOOLEAN floatingSave);
void IoDisconnectInterrupt(PKINTERRUPT interruptObject);

// Runs `routine` at the interrupt's synchronize level with its spin lock held; returns what it returns.
BOOLEAN KeSynchronizeExecution(PKINTERRUPT interrupt, PKSYNCHRONIZE_ROUTINE routine, PVOID synchronizeContext);
KIRQL KeAcquireInterruptSpinLock(PKINTERRUPT interrupt);
void KeReleaseInterruptSpinLock(PKINTERRUPT interrupt, KIRQL oldIrql);
