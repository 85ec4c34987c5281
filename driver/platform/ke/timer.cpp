/*
 * Implements the Ke timer calls on top of the kernel's Timers service. KeInitializeTimerEx fills
 * in the header and fields. The set and cancel calls first check the level and the timer's header,
 * then hand the timer to kernel.timers(), which works under the scheduler lock. KeSetTimerEx turns
 * the driver's due time into a clock time through Deadline::fromTimeout before arming.
 * KeReadStateTimer reads the signal state under that same lock.
 */
#include "driver/platform/ke/timer.h"

#include "driver/platform/ke/kernel.h"
#include "driver/platform/ke/object_state.h"
#include "driver/platform/ke/scheduler.h"
#include "driver/platform/ke/timers.h"

#include <string>

using cvkernel::Kernel;
using cvkernel::Rule;

namespace {

// Common checks of the timer calls: the level and an initialised timer.
bool CheckTimer(Kernel& kernel, PKTIMER timer, const char* call) {
    const KIRQL irql = kernel.currentThread().irql;
    // Any level above DISPATCH_LEVEL is reported, and the call returns FALSE without touching the
    // timer.
    if (irql > DISPATCH_LEVEL) {
        kernel.rules().report(Rule::LevelTooHigh, std::string(call) + " at level " + std::to_string(irql));
        return false;
    }
    // The header type must be one of the two timer types, so another dispatcher object that was
    // properly initialised is rejected too.
    if (timer == nullptr || !cvkernel::IsInitialized(&timer->Header) ||
        (timer->Header.Type != TimerNotificationObject && timer->Header.Type != TimerSynchronizationObject)) {
        kernel.rules().report(Rule::UninitializedObject,
                              std::string(call) + " on a timer that KeInitializeTimer never prepared");
        return false;
    }
    return true;
}

}  // namespace

void KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
    // SynchronizationTimer gets the synchronization object type; any other TIMER_TYPE value gets
    // the notification type.
    cvkernel::InitializeHeader(&timer->Header,
                               type == SynchronizationTimer ? TimerSynchronizationObject : TimerNotificationObject, 0);
    timer->DueTime.QuadPart = 0;
    timer->Period = 0;
    timer->Dpc = nullptr;
    timer->Inserted = FALSE;
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) { return KeSetTimerEx(timer, dueTime, 0, dpc); }

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc) {
    Kernel& kernel = Kernel::current();
    if (!CheckTimer(kernel, timer, "KeSetTimerEx")) return FALSE;
    if (period < 0) {
        kernel.rules().report(Rule::BadParameter, "KeSetTimerEx with a negative period");
        return FALSE;
    }
    const cvclock::Nanos now = kernel.now();
    // A due time of zero or in the past expires at the clock's next dispatch.
    cvclock::Nanos at = now;
    // A zero due time skips the conversion, so at stays now. fromTimeout can also return Poll for
    // an absolute time that has already passed; at then stays now too, so such a timer is armed
    // for the current time rather than refused.
    if (dueTime.QuadPart < 0 || dueTime.QuadPart > 0) {
        const auto deadline = cvkernel::Deadline::fromTimeout(&dueTime, now);
        if (deadline.kind == cvkernel::Deadline::Kind::At) at = deadline.at;
    }
    // The period passes through in milliseconds. Timers::set returns whether the timer was armed
    // before.
    return kernel.timers().set(timer, at, period, dpc) ? TRUE : FALSE;
}

BOOLEAN KeCancelTimer(PKTIMER timer) {
    Kernel& kernel = Kernel::current();
    if (!CheckTimer(kernel, timer, "KeCancelTimer")) return FALSE;
    return kernel.timers().cancel(timer) ? TRUE : FALSE;
}

BOOLEAN KeReadStateTimer(PKTIMER timer) {
    Kernel& kernel = Kernel::current();
    auto guard = kernel.scheduler().lock();
    // Any positive signal state counts as signalled. Timers::fired sets it to 1, and a new
    // KeSetTimerEx clears it to 0.
    return timer->Header.SignalState > 0 ? TRUE : FALSE;
}
