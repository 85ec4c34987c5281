// Kernel timers: a timer is a dispatcher object that becomes signalled when its due time comes and then
// queues its DPC, if it has one. Due times are in 100 ns units: negative = relative to now, positive =
// absolute system time. Setting a timer that is set re-arms it.
#pragma once

#include "driver/platform/ke/dispatcher.h"
#include "driver/platform/ke/dpc.h"

enum TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 };

struct KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime;  // system time of the next expiry
    LONG Period;             // milliseconds; 0 = one-shot
    PKDPC Dpc;
    BOOLEAN Inserted;        // set and not yet expired (or periodic)
};
using PKTIMER = KTIMER*;

void KeInitializeTimer(PKTIMER timer);
void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
// Returns TRUE when the timer was set already (it is re-armed). At most DISPATCH_LEVEL.
BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc);
// `period` in milliseconds; 0 gives a one-shot timer.
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc);
// Returns TRUE when the timer was set. A DPC it queued already stays queued.
BOOLEAN KeCancelTimer(PKTIMER timer);
BOOLEAN KeReadStateTimer(PKTIMER timer);
