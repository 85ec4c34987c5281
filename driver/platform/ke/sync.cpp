/*
 * Implements events, mutex release and the spin-lock calls on top of dispatcher headers and the
 * shared spin-lock word helpers. Event and mutex calls first check the caller's level and that the
 * header was initialised with a matching type; a failed check reports a broken rule and returns 0.
 * State changes happen under the scheduler's lock, and setting an event or freeing a mutex then
 * has the scheduler satisfy waiters while that lock is still held. Spin-lock calls keep the level
 * in the current thread record: acquiring saves the level and raises to DISPATCH_LEVEL before
 * taking the word, and releasing gives the word back before lowering and telling the kernel the
 * level dropped.
 */
#include "driver/platform/ke/sync.h"

#include "driver/platform/ke/kernel.h"
#include "driver/platform/ke/object_state.h"
#include "driver/platform/ke/scheduler.h"
#include "driver/platform/ke/spin_lock_core.h"

#include <atomic>
#include <string>

using cvkernel::Kernel;
using cvkernel::Rule;
using cvkernel::ThreadState;

namespace {

// Reads the level from the current thread record. For example, at level 8 with `highest`
// DISPATCH_LEVEL it reports LevelTooHigh with a message naming both levels and returns false.
bool CheckLevelAtMost(Kernel& kernel, KIRQL highest, const char* call) {
    const KIRQL irql = kernel.currentThread().irql;
    if (irql <= highest) return true;
    kernel.rules().report(Rule::LevelTooHigh, std::string(call) + " at level " + std::to_string(irql) +
                                                  " (allowed up to " + std::to_string(highest) + ")");
    return false;
}

// Accepts the header only when IsInitialized agrees and its Type is one of the two kinds; passing
// the same kind twice checks a single kind. A wrong type is reported as UninitializedObject too.
bool CheckObject(Kernel& kernel, const DISPATCHER_HEADER* header, KOBJECTS first, KOBJECTS second, const char* call) {
    if (cvkernel::IsInitialized(header) && (header->Type == first || header->Type == second)) return true;
    kernel.rules().report(Rule::UninitializedObject, std::string(call) + " on an object that was never initialised");
    return false;
}

// Either event kind passes; a null event is handed on as a null header.
bool CheckEvent(Kernel& kernel, PRKEVENT event, const char* call) {
    return CheckObject(kernel, event ? &event->Header : nullptr, EventNotificationObject, EventSynchronizationObject,
                       call);
}

}  // namespace

// --- events ---

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    // Only SynchronizationEvent selects the synchronization type, and every other value gives a
    // notification event. Any nonzero `state` is stored as SignalState 1.
    cvkernel::InitializeHeader(&event->Header,
                               type == SynchronizationEvent ? EventSynchronizationObject : EventNotificationObject,
                               state ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
    Kernel& kernel = Kernel::current();
    // The level is checked first, so an event set above DISPATCH_LEVEL keeps its old SignalState.
    // A failure returns 0, which cannot be told apart from a previously non-signalled event.
    if (!CheckLevelAtMost(kernel, DISPATCH_LEVEL, "KeSetEvent") || !CheckEvent(kernel, event, "KeSetEvent")) return 0;
    auto guard = kernel.scheduler().lock();
    const LONG previous = event->Header.SignalState;
    event->Header.SignalState = 1;
    // The signal is stored before waiters are satisfied, and both happen under the same guard, so
    // a waiter that is released sees the event already signalled.
    kernel.scheduler().satisfyWaitersLocked();
    return previous;
}

LONG KeResetEvent(PRKEVENT event) {
    Kernel& kernel = Kernel::current();
    if (!CheckLevelAtMost(kernel, DISPATCH_LEVEL, "KeResetEvent") || !CheckEvent(kernel, event, "KeResetEvent")) {
        return 0;
    }
    // Resetting wakes nobody, so unlike KeSetEvent no waiters are satisfied here.
    auto guard = kernel.scheduler().lock();
    const LONG previous = event->Header.SignalState;
    event->Header.SignalState = 0;
    return previous;
}

// Same checks and reports as KeResetEvent; only the previous state is dropped.
void KeClearEvent(PRKEVENT event) { KeResetEvent(event); }

LONG KeReadStateEvent(PRKEVENT event) {
    Kernel& kernel = Kernel::current();
    // Only the object is checked, not the level.
    if (!CheckEvent(kernel, event, "KeReadStateEvent")) return 0;
    auto guard = kernel.scheduler().lock();
    return event->Header.SignalState;
}

// --- mutexes ---

void KeInitializeMutex(PRKMUTEX mutex, ULONG level) {
    // SignalState 1 marks the mutex free with no owner. Level is stored but is not read anywhere
    // in this code.
    cvkernel::InitializeHeader(&mutex->Header, MutantObject, 1);
    mutex->OwnerThread = nullptr;
    mutex->Level = level;
}

LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN) {
    Kernel& kernel = Kernel::current();
    if (!CheckLevelAtMost(kernel, DISPATCH_LEVEL, "KeReleaseMutex") ||
        !CheckObject(kernel, mutex ? &mutex->Header : nullptr, MutantObject, MutantObject, "KeReleaseMutex")) {
        return 0;
    }
    ThreadState& self = kernel.currentThread();
    auto guard = kernel.scheduler().lock();
    const LONG previous = mutex->Header.SignalState;
    // Ownership is compared with the caller's thread object. The scheduler lock is dropped before
    // the report is made, and SignalState is left as it was; a free mutex therefore returns 1 and
    // still reads 1.
    if (mutex->OwnerThread != &self.object) {
        guard.unlock();
        kernel.rules().report(Rule::MutexNotOwned, "KeReleaseMutex by a thread that does not own the mutex");
        return previous;
    }
    // Each release undoes one acquisition. An owner that acquired twice holds SignalState -1: the
    // first release makes it 0, so the mutex is still owned; the second makes it 1, which clears
    // the owner and wakes waiters.
    --self.mutexesHeld;
    if (++mutex->Header.SignalState == 1) {
        mutex->OwnerThread = nullptr;
        kernel.scheduler().satisfyWaitersLocked();
    }
    return previous;
}

// No level or initialisation check is made; the state is just read under the scheduler lock.
LONG KeReadStateMutex(PRKMUTEX mutex) {
    Kernel& kernel = Kernel::current();
    auto guard = kernel.scheduler().lock();
    return mutex->Header.SignalState;
}

// --- spin locks ---

void KeInitializeSpinLock(PKSPIN_LOCK spinLock) { *spinLock = 0; }

// The old level is written before the check, so even a refused call returns the caller's level; a
// refusal leaves the level unchanged and the lock not taken.
void KeAcquireSpinLock(PKSPIN_LOCK spinLock, PKIRQL oldIrql) {
    Kernel& kernel = Kernel::current();
    ThreadState& self = kernel.currentThread();
    *oldIrql = self.irql;
    if (!CheckLevelAtMost(kernel, DISPATCH_LEVEL, "KeAcquireSpinLock")) return;
    // The level is raised before the word is taken, so the thread spins at DISPATCH_LEVEL. If
    // TakeSpinLock reports a deadlock, the level stays raised.
    self.irql = DISPATCH_LEVEL;
    cvkernel::TakeSpinLock(kernel, spinLock, self, "KeAcquireSpinLock");
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK spinLock) {
    KIRQL old = PASSIVE_LEVEL;
    KeAcquireSpinLock(spinLock, &old);
    return old;
}

// The word is given back even when the level check below fails, and a GiveSpinLock report does not
// stop the lowering.
void KeReleaseSpinLock(PKSPIN_LOCK spinLock, KIRQL newIrql) {
    Kernel& kernel = Kernel::current();
    ThreadState& self = kernel.currentThread();
    cvkernel::GiveSpinLock(kernel, spinLock, self, "KeReleaseSpinLock");
    // Going to a higher level is refused: it is reported, and the current level is kept.
    if (newIrql > self.irql) {
        kernel.rules().report(Rule::LowerToHigher, "KeReleaseSpinLock to level " + std::to_string(newIrql) +
                                                       " from level " + std::to_string(self.irql));
        return;
    }
    self.irql = newIrql;
    kernel.levelLowered(newIrql);
}

// The level is never changed here. Below DISPATCH_LEVEL the call is reported and the lock is not
// taken.
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK spinLock) {
    Kernel& kernel = Kernel::current();
    ThreadState& self = kernel.currentThread();
    if (self.irql < DISPATCH_LEVEL) {
        kernel.rules().report(Rule::LevelTooLow,
                              "KeAcquireSpinLockAtDpcLevel at level " + std::to_string(self.irql));
        return;
    }
    cvkernel::TakeSpinLock(kernel, spinLock, self, "KeAcquireSpinLockAtDpcLevel");
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK spinLock) {
    Kernel& kernel = Kernel::current();
    ThreadState& self = kernel.currentThread();
    if (self.irql < DISPATCH_LEVEL) {
        kernel.rules().report(Rule::LevelTooLow,
                              "KeReleaseSpinLockFromDpcLevel at level " + std::to_string(self.irql));
        return;
    }
    // The lock is given back only when the level check passes; otherwise the word keeps its
    // holder.
    cvkernel::GiveSpinLock(kernel, spinLock, self, "KeReleaseSpinLockFromDpcLevel");
}

// A single atomic read of the word. Any holder gives FALSE, and the lock is not taken either way.
BOOLEAN KeTestSpinLock(PKSPIN_LOCK spinLock) {
    return std::atomic_ref<KSPIN_LOCK>(*spinLock).load() == 0 ? TRUE : FALSE;
}
