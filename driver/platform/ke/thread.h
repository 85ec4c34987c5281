// System threads. A thread object is a dispatcher object that becomes signalled when the thread ends, so a
// driver may wait for its worker to finish (ObReferenceObjectByHandle, then KeWaitForSingleObject).
#pragma once

#include "driver/platform/ke/dispatcher.h"

struct KTHREAD {
    DISPATCHER_HEADER Header;
    PVOID KernelData;  // the kernel's own record of the thread
};
using PKTHREAD = KTHREAD*;
using PRKTHREAD = KTHREAD*;
using ETHREAD = KTHREAD;
using PETHREAD = KTHREAD*;

using KSTART_ROUTINE = VOID(PVOID StartContext);
using PKSTART_ROUTINE = KSTART_ROUTINE*;

constexpr KPRIORITY LOW_PRIORITY = 0;
constexpr KPRIORITY LOW_REALTIME_PRIORITY = 16;
constexpr KPRIORITY HIGH_PRIORITY = 31;
// Priority of a newly created system thread.
constexpr KPRIORITY NORMAL_SYSTEM_THREAD_PRIORITY = 8;

// Creates a system thread running StartRoutine(StartContext); PASSIVE_LEVEL only. The handle must be closed
// with ZwClose. ProcessHandle and ObjectAttributes are accepted and ignored (every thread is a system thread).
NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                              HANDLE processHandle, PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine,
                              PVOID startContext);
// Ends the calling system thread; does not return. Called from any other thread it fails with
// STATUS_INVALID_PARAMETER.
NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus);

PKTHREAD KeGetCurrentThread();
PETHREAD PsGetCurrentThread();
// Returns the previous priority. Priorities are recorded; the emulated processor runs ready threads in the
// order they became ready.
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD thread);
