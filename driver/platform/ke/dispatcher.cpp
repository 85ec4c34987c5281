/*
 * Implements the waits and delays of the dispatcher. Each public call gathers its objects into a
 * span of headers and passes through WaitOn, which refuses objects whose signature was never
 * written, turns the timeout into a Deadline counted from the kernel's current time, checks the
 * level rules in CheckWaitLevel and then hands the wait to the scheduler. Any broken rule is
 * reported to kernel.rules() and the call returns STATUS_INVALID_PARAMETER without waiting.
 * ZwYieldExecution either lets a ready thread run or, in virtual time, moves the clock forward.
 */
#include "driver/platform/ke/dispatcher.h"

#include "driver/platform/ke/kernel.h"
#include "driver/platform/ke/object_state.h"
#include "driver/platform/ke/scheduler.h"
#include "driver/platform/ke/time_base.h"

#include <algorithm>
#include <array>
#include <string>
#include <thread>

using cvkernel::Deadline;
using cvkernel::Kernel;
using cvkernel::Rule;
using cvkernel::ThreadState;

namespace {

// The level rules of a wait: no mutex at DISPATCH_LEVEL or above, and no waiting there except a poll.
bool CheckWaitLevel(Kernel& kernel, std::span<DISPATCHER_HEADER* const> objects, const Deadline& deadline,
                    const char* call) {
    const KIRQL irql = kernel.currentThread().irql;
    if (irql < DISPATCH_LEVEL) return true;
    // For KeDelayExecutionThread the span is empty, so only the deadline check below applies to
    // it.
    const bool mutex = std::any_of(objects.begin(), objects.end(),
                                   [](const DISPATCHER_HEADER* object) { return object->Type == MutantObject; });
    if (mutex) {
        kernel.rules().report(Rule::MutexAtDispatch,
                              std::string(call) + " acquiring a mutex at level " + std::to_string(irql));
        return false;
    }
    // At DISPATCH_LEVEL or above, with no mutex among the objects, only a Poll deadline passes;
    // every other deadline kind is refused.
    if (deadline.kind != Deadline::Kind::Poll) {
        kernel.rules().report(Rule::WaitAtDispatch,
                              std::string(call) + " with a non-zero timeout at level " + std::to_string(irql));
        return false;
    }
    return true;
}

NTSTATUS WaitOn(std::span<DISPATCHER_HEADER* const> objects, WAIT_TYPE waitType, PLARGE_INTEGER timeout,
                const char* call) {
    Kernel& kernel = Kernel::current();
    // Every object is checked before any is waited on, so one bad object in a multiple wait fails
    // the whole call before the scheduler sees any of them.
    for (const auto* object : objects) {
        if (!cvkernel::IsInitialized(object)) {
            kernel.rules().report(Rule::UninitializedObject,
                                  std::string(call) + " on an object that was never initialised");
            return STATUS_INVALID_PARAMETER;
        }
    }
    // The deadline is fixed once, here, so a relative timeout counts from the moment of the call.
    const Deadline deadline = Deadline::fromTimeout(timeout, kernel.now());
    if (!CheckWaitLevel(kernel, objects, deadline, call)) return STATUS_INVALID_PARAMETER;
    return kernel.scheduler().wait(kernel.currentThread(), objects, waitType, deadline);
}

}  // namespace

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout) {
    std::array<DISPATCHER_HEADER*, 1> objects{static_cast<DISPATCHER_HEADER*>(object)};
    return WaitOn(objects, WaitAny, timeout, "KeWaitForSingleObject");
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER timeout, PKWAIT_BLOCK waitBlockArray) {
    Kernel& kernel = Kernel::current();
    // Valid counts are 1 to 64; above 3 a wait block array is needed, so 3 objects with a null
    // array pass but 4 are refused.
    const bool countOk = count > 0 && count <= MAXIMUM_WAIT_OBJECTS &&
                         (count <= THREAD_WAIT_OBJECTS || waitBlockArray != nullptr);
    if (!countOk || objects == nullptr || (waitType != WaitAll && waitType != WaitAny)) {
        kernel.rules().report(Rule::BadParameter, "KeWaitForMultipleObjects with " + std::to_string(count) +
                                                      " objects" +
                                                      (waitBlockArray ? "" : " and no wait block array"));
        return STATUS_INVALID_PARAMETER;
    }
    // Only the first count entries are filled and only they are put in the span.
    std::array<DISPATCHER_HEADER*, MAXIMUM_WAIT_OBJECTS> headers{};
    for (ULONG i = 0; i < count; ++i) headers[i] = static_cast<DISPATCHER_HEADER*>(objects[i]);
    return WaitOn(std::span(headers.data(), count), waitType, timeout, "KeWaitForMultipleObjects");
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
    Kernel& kernel = Kernel::current();
    if (interval == nullptr) {
        kernel.rules().report(Rule::BadParameter, "KeDelayExecutionThread without an interval");
        return STATUS_INVALID_PARAMETER;
    }
    // The interval uses the same units and rules as a wait timeout; a zero interval becomes a Poll
    // and only yields.
    const Deadline deadline = Deadline::fromTimeout(interval, kernel.now());
    if (!CheckWaitLevel(kernel, {}, deadline, "KeDelayExecutionThread")) return STATUS_INVALID_PARAMETER;
    if (deadline.kind == Deadline::Kind::Poll) return ZwYieldExecution();
    // A wait on no objects can end only by its deadline, so STATUS_TIMEOUT is the normal end of a
    // delay and is turned into STATUS_SUCCESS.
    const NTSTATUS status = kernel.scheduler().wait(kernel.currentThread(), {}, WaitAny, deadline);
    return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}

NTSTATUS ZwYieldExecution() {
    Kernel& kernel = Kernel::current();
    if (kernel.isVirtual()) {
        // A passive-level spin that yields must still see time pass when nobody else can run.
        if (kernel.scheduler().anyReady()) {
            // Another thread is ready: the scheduling point lets it run before this call returns.
            kernel.schedulingPoint();
        } else if (kernel.currentThread().irql < DISPATCH_LEVEL) {
            // With nothing ready and the level at or above DISPATCH_LEVEL, neither branch runs and
            // time does not move.
            kernel.advanceBy(cvkernel::kPollQuantum);
        }
    } else {
        std::this_thread::yield();
    }
    return STATUS_SUCCESS;
}
