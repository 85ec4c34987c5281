/*
 * Implements the handle and object-reference calls on top of the current kernel. ZwClose checks
 * the calling thread's level and then asks the handle table to close the handle.
 * ObReferenceObjectByHandle resolves only thread handles and adds a scheduler reference.
 * ObfReferenceObject and ObfDereferenceObject first offer the pointer to the I/O object space and
 * fall back to a thread object only when the object space does not take it; anything else is
 * reported as BadParameter.
 */
#include "driver/platform/ke/object.h"

#include "driver/platform/ke/handle_table.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/io/object_space.h"
#include "driver/platform/ke/scheduler.h"

#include <cstdio>
#include <string>

using cvkernel::HandleTable;
using cvkernel::Kernel;
using cvkernel::Rule;
using cvkernel::Scheduler;
using cvkernel::ThreadState;

NTSTATUS ZwClose(HANDLE handle) {
    Kernel& kernel = Kernel::current();
    const KIRQL irql = kernel.currentThread().irql;
    // Any level above PASSIVE_LEVEL is refused before the table is touched, so in capture mode the
    // handle stays open.
    if (irql != PASSIVE_LEVEL) {
        kernel.rules().report(Rule::PageableAtDispatch, "ZwClose at level " + std::to_string(irql));
        return STATUS_INVALID_PARAMETER;
    }
    if (kernel.handles().close(handle)) return STATUS_SUCCESS;
    char text[48];
    std::snprintf(text, sizeof text, "%p", handle);
    kernel.rules().report(Rule::BadHandle, std::string("ZwClose on handle ") + text + ", which is not open");
    return STATUS_INVALID_HANDLE;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, PVOID, KPROCESSOR_MODE, PVOID* object, PVOID) {
    Kernel& kernel = Kernel::current();
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    // Only a handle that the table knows as a thread resolves; the access, type, mode and
    // information arguments are unused.
    auto* thread = static_cast<ThreadState*>(kernel.handles().lookup(handle, HandleTable::Kind::Thread));
    if (thread == nullptr) return STATUS_INVALID_HANDLE;
    // The returned KTHREAD pointer carries its own reference, so it outlives the handle until it
    // is dereferenced.
    kernel.scheduler().reference(*thread);
    *object = &thread->object;
    return STATUS_SUCCESS;
}

namespace {

// Maps a pointer to its thread record, naming the calling routine in the BadParameter report when
// it is not an initialised thread object; a null result tells the caller to do nothing.
ThreadState* ReferencedThread(Kernel& kernel, PVOID object, const char* call) {
    ThreadState* thread = Scheduler::fromObject(object);
    if (thread == nullptr) {
        kernel.rules().report(Rule::BadParameter, std::string(call) + " on an object without references");
    }
    return thread;
}

}  // namespace

LONG_PTR ObfReferenceObject(PVOID object) {
    Kernel& kernel = Kernel::current();
    LONG_PTR count = 0;
    // Objects counted by the object space are tried first, and their new count is answered.
    if (kernel.io().objects().reference(object, &count)) return count;
    if (ThreadState* thread = ReferencedThread(kernel, object, "ObReferenceObject")) {
        kernel.scheduler().reference(*thread);
        // A thread reference answers 1 here, not the thread's running count.
        return 1;
    }
    return 0;
}

LONG_PTR ObfDereferenceObject(PVOID object) {
    Kernel& kernel = Kernel::current();
    LONG_PTR count = 0;
    if (kernel.io().objects().dereference(object, &count)) return count;
    if (ThreadState* thread = ReferencedThread(kernel, object, "ObDereferenceObject")) {
        // Dropping the last reference of an ended system thread lets the scheduler reap and join
        // it, so the object must not be touched afterwards.
        kernel.scheduler().dereference(*thread);
    }
    return 0;
}

void ObReferenceObject(PVOID object) { ObfReferenceObject(object); }

void ObDereferenceObject(PVOID object) { ObfDereferenceObject(object); }
