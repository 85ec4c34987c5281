// The kernel's view of dispatcher objects: whether an object was initialised, whether it satisfies a wait of a
// given thread, and what satisfying that wait does to it. Callers hold the dispatcher lock.
#pragma once

#include "driver/platform/ke/dispatcher.h"
#include "driver/platform/ke/sync.h"

namespace cvkernel {

struct ThreadState;

// Written into DISPATCHER_HEADER::Signature (and KDPC) by the initialisation calls; pool memory is filled with
// a pattern on allocation, so a forgotten KeInitializeXxx is caught at the first use.
constexpr ULONG kObjectSignature = 0x4A424F4B;  // "KOBJ"

bool IsInitialized(const DISPATCHER_HEADER* header);
void InitializeHeader(DISPATCHER_HEADER* header, KOBJECTS type, LONG signalState);
bool SignalledFor(const DISPATCHER_HEADER* header, const ThreadState& thread);
// Synchronization events and timers reset, a mutex is taken (once more) by the thread.
void ConsumeSignal(DISPATCHER_HEADER* header, ThreadState& thread);

}  // namespace cvkernel
