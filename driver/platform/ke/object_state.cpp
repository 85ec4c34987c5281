/*
 * Implements the dispatcher-object predicates that the scheduler applies under the dispatcher
 * lock. A header counts as initialised only when it carries kObjectSignature and one of six listed
 * types, and InitializeHeader is what writes that signature. SignalledFor decides whether an
 * object satisfies one thread's wait, and ConsumeSignal applies the side effect of a satisfied
 * wait.
 */
#include "driver/platform/ke/object_state.h"

#include "driver/platform/ke/scheduler.h"

namespace cvkernel {

bool IsInitialized(const DISPATCHER_HEADER* header) {
    if (header == nullptr || header->Signature != kObjectSignature) return false;
    switch (header->Type) {
    case EventNotificationObject:
    case EventSynchronizationObject:
    case MutantObject:
    case ThreadObject:
    case TimerNotificationObject:
    case TimerSynchronizationObject: return true;
    }
    return false;
}

void InitializeHeader(DISPATCHER_HEADER* header, KOBJECTS type, LONG signalState) {
    header->Type = type;
    header->Spare[0] = header->Spare[1] = header->Spare[2] = 0;
    header->Signature = kObjectSignature;
    header->SignalState = signalState;
}

bool SignalledFor(const DISPATCHER_HEADER* header, const ThreadState& thread) {
    if (header->Type == MutantObject) {
        const auto* mutex = reinterpret_cast<const KMUTEX*>(header);
        // A mutex that the thread already owns counts as signalled even when SignalState is 0 or
        // below, so its owner can take it again.
        return header->SignalState > 0 || mutex->OwnerThread == &thread.object;
    }
    return header->SignalState > 0;
}

void ConsumeSignal(DISPATCHER_HEADER* header, ThreadState& thread) {
    switch (header->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject: header->SignalState = 0; break;
    case MutantObject: {
        auto* mutex = reinterpret_cast<KMUTEX*>(header);
        // Each acquisition lowers SignalState by one and raises mutexesHeld, which is checked when
        // a system thread ends. For example, a free mutex at 1 that its owner takes twice drops to
        // -1.
        --header->SignalState;
        mutex->OwnerThread = &thread.object;
        ++thread.mutexesHeld;
        break;
    }
    // Notification events, notification timers and thread objects are left signalled, so each of
    // their waiters is satisfied.
    default: break;
    }
}

}  // namespace cvkernel
