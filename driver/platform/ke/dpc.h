// Deferred procedure calls: work that an interrupt routine or a timer queues to run soon at DISPATCH_LEVEL.
// The one emulated processor runs queued DPCs in queue order as soon as its level drops below DISPATCH_LEVEL
// (at once when queued from below it). A DPC object is in the queue at most once.
#pragma once

#include "driver/platform/ke/irql.h"
#include "driver/platform/base/list.h"
#include "driver/platform/base/types.h"

struct KDPC;
using PKDPC = KDPC*;
using PRKDPC = KDPC*;

using KDEFERRED_ROUTINE = VOID(KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
using PKDEFERRED_ROUTINE = KDEFERRED_ROUTINE*;

struct KDPC {
    UCHAR Type;
    UCHAR Importance;
    USHORT Number;
    ULONG Signature;  // written by KeInitializeDpc
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID DpcData;  // non-null while queued
};

void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE deferredRoutine, PVOID deferredContext);
// Queues the DPC with the two arguments; FALSE (and nothing changes) when it is queued already.
BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2);
// Takes the DPC out of the queue; FALSE when it was not queued.
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc);
