/*
 * Implements the driver-facing interrupt calls: connecting and disconnecting a service routine on
 * a vector's line, and holding an interrupt object's spin lock at its synchronize level, either by
 * hand or around a callback. Each call reads and writes the calling thread's level in the current
 * kernel's ThreadState. Every path that lowers the level goes through Kernel::levelLowered, so
 * waiting interrupts and DPCs get their turn. Connect and disconnect must run at PASSIVE_LEVEL.
 * Connect allocates the object; disconnect frees it, and a failed connect frees it at once.
 */
#include "driver/platform/ke/interrupt.h"

#include "driver/platform/ke/interrupt_line.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/ke/scheduler.h"
#include "driver/platform/ke/spin_lock_core.h"

#include <string>

using cvkernel::Kernel;
using cvkernel::Rule;
using cvkernel::ThreadState;

namespace {

// Reports PageableAtDispatch with the call name and level when the thread is above PASSIVE_LEVEL,
// and returns false so the caller gives up; e.g. at DISPATCH_LEVEL the message reads
// "IoConnectInterrupt at level 2".
bool CheckPassive(Kernel& kernel, const char* call) {
    const KIRQL irql = kernel.currentThread().irql;
    if (irql == PASSIVE_LEVEL) return true;
    kernel.rules().report(Rule::PageableAtDispatch, std::string(call) + " at level " + std::to_string(irql));
    return false;
}

}  // namespace

NTSTATUS IoConnectInterrupt(PKINTERRUPT* interruptObject, PKSERVICE_ROUTINE serviceRoutine, PVOID serviceContext,
                            PKSPIN_LOCK spinLock, ULONG vector, KIRQL irql, KIRQL synchronizeIrql,
                            KINTERRUPT_MODE interruptMode, BOOLEAN shareVector, KAFFINITY, BOOLEAN) {
    Kernel& kernel = Kernel::current();
    if (!CheckPassive(kernel, "IoConnectInterrupt")) return STATUS_INVALID_PARAMETER;
    // Irql must lie strictly between DISPATCH_LEVEL (2) and PROFILE_LEVEL (27), and
    // synchronizeIrql must be at least irql and below 27; e.g. irql 5 with synchronizeIrql 7
    // passes, while irql 5 with synchronizeIrql 4 is rejected.
    if (interruptObject == nullptr || serviceRoutine == nullptr || irql <= DISPATCH_LEVEL ||
        irql >= PROFILE_LEVEL || synchronizeIrql < irql || synchronizeIrql >= PROFILE_LEVEL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The mode is checked after the parameters, so a bad parameter gives STATUS_INVALID_PARAMETER
    // even for a Latched request.
    if (interruptMode != LevelSensitive) return STATUS_NOT_SUPPORTED;
    auto* interrupt = new KINTERRUPT{};
    interrupt->ServiceRoutine = serviceRoutine;
    interrupt->ServiceContext = serviceContext;
    interrupt->OwnLock = 0;
    // With no caller lock, SpinLock points into the object itself, so the lock lives exactly as
    // long as the object.
    interrupt->SpinLock = spinLock != nullptr ? spinLock : &interrupt->OwnLock;
    interrupt->Vector = vector;
    interrupt->Irql = irql;
    interrupt->SynchronizeIrql = synchronizeIrql;
    interrupt->Shared = shareVector;
    // The line for this vector is created on first use, so an unused vector never makes connect
    // fail.
    interrupt->Line = &kernel.interruptLine(vector);
    // The caller sees the object before a pending interrupt runs the routine, as a driver expects.
    *interruptObject = interrupt;
    // connect may run the routine at once when the line is already asserted. It refuses a sharing
    // or level mismatch, or a full line, and then the caller's pointer is cleared and the object
    // freed.
    const NTSTATUS status = interrupt->Line->connect(interrupt);
    if (!NT_SUCCESS(status)) {
        *interruptObject = nullptr;
        delete interrupt;
    }
    return status;
}

// The line's disconnect waits until no service run is in progress, so the delete that follows does
// not free an object that a routine is still using.
void IoDisconnectInterrupt(PKINTERRUPT interruptObject) {
    Kernel& kernel = Kernel::current();
    if (!CheckPassive(kernel, "IoDisconnectInterrupt")) return;
    if (interruptObject == nullptr) {
        kernel.rules().report(Rule::BadParameter, "IoDisconnectInterrupt without an interrupt object");
        return;
    }
    interruptObject->Line->disconnect(interruptObject);
    delete interruptObject;
}

// Raises to SynchronizeIrql, then takes the lock and returns the prior level for
// KeReleaseInterruptSpinLock. If the thread is already above the synchronize level, it reports
// LevelTooHigh and returns the current level unchanged without taking the lock.
KIRQL KeAcquireInterruptSpinLock(PKINTERRUPT interrupt) {
    Kernel& kernel = Kernel::current();
    ThreadState& self = kernel.currentThread();
    const KIRQL old = self.irql;
    if (old > interrupt->SynchronizeIrql) {
        kernel.rules().report(Rule::LevelTooHigh, "acquiring an interrupt spin lock at level " +
                                                      std::to_string(old) + " above its synchronize level");
        return old;
    }
    self.irql = interrupt->SynchronizeIrql;
    cvkernel::TakeSpinLock(kernel, interrupt->SpinLock, self, "KeAcquireInterruptSpinLock");
    return old;
}

void KeReleaseInterruptSpinLock(PKINTERRUPT interrupt, KIRQL oldIrql) {
    Kernel& kernel = Kernel::current();
    ThreadState& self = kernel.currentThread();
    cvkernel::GiveSpinLock(kernel, interrupt->SpinLock, self, "KeReleaseInterruptSpinLock");
    // The lock is given back before this check. E.g. an oldIrql of 8 while the thread is at
    // synchronize level 7 is reported, and the level stays at 7.
    if (oldIrql > self.irql) {
        kernel.rules().report(Rule::LowerToHigher, "KeReleaseInterruptSpinLock to level " + std::to_string(oldIrql));
        return;
    }
    self.irql = oldIrql;
    kernel.levelLowered(oldIrql);
}

// Raises, takes the lock, calls the routine, then gives the lock back and restores the prior
// level, so the routine cannot overlap the line's service routines, which take the same lock at
// the same level.
BOOLEAN KeSynchronizeExecution(PKINTERRUPT interrupt, PKSYNCHRONIZE_ROUTINE routine, PVOID synchronizeContext) {
    Kernel& kernel = Kernel::current();
    ThreadState& self = kernel.currentThread();
    const KIRQL old = self.irql;
    if (old > interrupt->SynchronizeIrql) {
        kernel.rules().report(Rule::LevelTooHigh, "KeSynchronizeExecution at level " + std::to_string(old));
        return FALSE;
    }
    self.irql = interrupt->SynchronizeIrql;
    // If the lock cannot be taken, the level goes back without a levelLowered call, since it never
    // fell below `old`.
    if (!cvkernel::TakeSpinLock(kernel, interrupt->SpinLock, self, "KeSynchronizeExecution")) {
        self.irql = old;
        return FALSE;
    }
    const BOOLEAN result = routine(synchronizeContext);
    // A routine must return at the level it was given. A change is reported, but the lock is still
    // given back and the prior level restored.
    if (self.irql != interrupt->SynchronizeIrql) {
        kernel.rules().report(Rule::RoutineChangedIrql,
                              "a synchronized routine returned at level " + std::to_string(self.irql));
    }
    cvkernel::GiveSpinLock(kernel, interrupt->SpinLock, self, "KeSynchronizeExecution");
    self.irql = old;
    kernel.levelLowered(old);
    return result;
}
