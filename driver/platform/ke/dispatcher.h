// Dispatcher objects (events, mutexes, timers, threads) and the waits on them.
//
// Every waitable object starts with a DISPATCHER_HEADER. Its signal state says whether a wait on it is
// satisfied; satisfying a wait on a synchronization event or timer resets it, on a mutex takes ownership.
// Waiters are served in the order they started waiting.
#pragma once

#include "driver/platform/ke/irql.h"
#include "driver/platform/base/status.h"
#include "driver/platform/base/types.h"

enum KOBJECTS : UCHAR {
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    MutantObject = 2,
    ThreadObject = 6,
    TimerNotificationObject = 8,
    TimerSynchronizationObject = 9,
};

struct DISPATCHER_HEADER {
    UCHAR Type;  // KOBJECTS
    UCHAR Spare[3];
    // Written by the KeInitializeXxx call; lets the kernel refuse an object that was never initialised.
    ULONG Signature;
    LONG SignalState;
};

enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };

// Without a wait block array a multiple-object wait takes at most THREAD_WAIT_OBJECTS objects.
constexpr ULONG THREAD_WAIT_OBJECTS = 3;
constexpr ULONG MAXIMUM_WAIT_OBJECTS = 64;

// Storage a caller provides for waits on more than THREAD_WAIT_OBJECTS objects; the stand-in keeps its own
// bookkeeping and only checks that the array is there.
struct KWAIT_BLOCK {
    PVOID Reserved[6];
};
using PKWAIT_BLOCK = KWAIT_BLOCK*;

// Timeouts are in 100 ns units: negative = relative to now, positive = absolute system time, zero = poll,
// null = wait without timeout. A wait with a timeout (other than zero) is allowed only below DISPATCH_LEVEL.
// Returns STATUS_SUCCESS (STATUS_WAIT_0 + index for WaitAny) or STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON waitReason, KPROCESSOR_MODE waitMode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON waitReason,
                                  KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  PKWAIT_BLOCK waitBlockArray);

// Sleeps for `interval` (same units as a timeout); below DISPATCH_LEVEL only. A zero interval gives up the
// processor to threads that are ready.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER interval);
// Lets threads that are ready run first.
NTSTATUS ZwYieldExecution();
