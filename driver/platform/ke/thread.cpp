/*
 * Implements system-thread creation and termination, current-thread lookup, and priority get and
 * set over the emulated kernel's Scheduler and HandleTable. Creation passes the scheduler's
 * creation reference to a handle entry whose close callback drops it, then runs a scheduling point
 * so the new thread runs until its first wait before the call returns. Termination leaves a system
 * thread by throwing ThreadExit with the status. The priority calls map a KTHREAD back to its
 * ThreadState with Scheduler::fromObject and touch the recorded priority under the scheduler lock.
 */
#include "driver/platform/ke/thread.h"

#include "driver/platform/ke/handle_table.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/ke/scheduler.h"

#include <string>

using cvkernel::HandleTable;
using cvkernel::Kernel;
using cvkernel::Rule;
using cvkernel::Scheduler;
using cvkernel::ThreadState;

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID clientId,
                              PKSTART_ROUTINE startRoutine, PVOID startContext) {
    Kernel& kernel = Kernel::current();
    const KIRQL irql = kernel.currentThread().irql;
    // Any level above PASSIVE_LEVEL is reported and rejected before the arguments are checked.
    if (irql != PASSIVE_LEVEL) {
        kernel.rules().report(Rule::PageableAtDispatch, "PsCreateSystemThread at level " + std::to_string(irql));
        return STATUS_INVALID_PARAMETER;
    }
    if (threadHandle == nullptr || startRoutine == nullptr) return STATUS_INVALID_PARAMETER;
    ThreadState& thread = kernel.scheduler().createSystemThread(startRoutine, startContext);
    // The creation reference now belongs to the handle.
    Scheduler& scheduler = kernel.scheduler();
    *threadHandle = kernel.handles().insert(HandleTable::Kind::Thread, &thread,
                                            [&scheduler, &thread] { scheduler.dereference(thread); });
    if (clientId != nullptr) {
        clientId->UniqueProcess = reinterpret_cast<HANDLE>(ULONG_PTR{4});  // the system process
        // Thread ids are scaled by 4; a thread with id 3 gets UniqueThread 12.
        clientId->UniqueThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(thread.id * 4));
    }
    // Creating a thread is a scheduling point: the new thread runs until it first waits.
    kernel.schedulingPoint();
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus) {
    Kernel& kernel = Kernel::current();
    if (!kernel.currentThread().system) {
        kernel.rules().report(Rule::NotSystemThread, "PsTerminateSystemThread outside a system thread");
        return STATUS_INVALID_PARAMETER;
    }
    // The exit status travels in the thrown ThreadExit, so on a system thread this call never
    // returns normally.
    throw cvkernel::ThreadExit{exitStatus};
}

// Returns the KTHREAD embedded in the current thread's ThreadState.
PKTHREAD KeGetCurrentThread() { return &Kernel::current().currentThread().object; }

// ETHREAD is the same type as KTHREAD, so both calls return the same pointer.
PETHREAD PsGetCurrentThread() { return KeGetCurrentThread(); }

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
    Kernel& kernel = Kernel::current();
    ThreadState* state = Scheduler::fromObject(thread);
    // A null or unknown thread, or a priority outside 0 to 31, is reported and returns 0 with
    // nothing changed.
    if (state == nullptr || priority < LOW_PRIORITY || priority > HIGH_PRIORITY) {
        kernel.rules().report(Rule::BadParameter, "KeSetPriorityThread with a bad thread or priority " +
                                                      std::to_string(priority));
        return 0;
    }
    // The swap is done under the scheduler lock so the previous value returned is the one
    // replaced.
    auto guard = kernel.scheduler().lock();
    const KPRIORITY previous = state->priority;
    state->priority = priority;
    return previous;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) {
    Kernel& kernel = Kernel::current();
    ThreadState* state = Scheduler::fromObject(thread);
    if (state == nullptr) {
        kernel.rules().report(Rule::BadParameter, "KeQueryPriorityThread on something that is not a thread");
        return 0;
    }
    auto guard = kernel.scheduler().lock();
    return state->priority;
}
