// The waits of the dispatcher: satisfying them in wait order, timeouts as clock events, and (in virtual time)
// the driving thread's loop that moves time until its wait is satisfied.
#include "driver/platform/ke/scheduler.h"

#include "driver/platform/ke/kernel.h"
#include "driver/platform/ke/object_state.h"
#include "driver/platform/ke/time_base.h"

#include <algorithm>
#include <limits>
#include <string>

namespace cvkernel {

// Null waits forever, zero only polls, a negative value is relative to now and a positive value is
// an absolute system time. For example, -10000 gives now plus 1 ms.
Deadline Deadline::fromTimeout(const LARGE_INTEGER* timeout, cvclock::Nanos now) {
    if (timeout == nullptr) return {Kind::Infinite, 0};
    const LONGLONG value = timeout->QuadPart;
    if (value == 0) return {Kind::Poll, 0};
    if (value < 0) {
        // The minimum LONGLONG cannot be negated, so it becomes the largest positive count, which
        // ClockTimeAfter then saturates.
        const ULONGLONG units = value == std::numeric_limits<LONGLONG>::min()
                                    ? static_cast<ULONGLONG>(std::numeric_limits<LONGLONG>::max())
                                    : static_cast<ULONGLONG>(-value);
        return {Kind::At, ClockTimeAfter(now, units)};
    }
    const cvclock::Nanos at = ClockTimeOfSystemTime(value);
    // An absolute time that has passed already: the wait only polls.
    if (at <= now) return {Kind::Poll, 0};
    return {Kind::At, at};
}


// --- waits ---

std::optional<NTSTATUS> Scheduler::trySatisfyLocked(ThreadState& thread, std::span<DISPATCHER_HEADER* const> objects,
                                                    WAIT_TYPE waitType) {
    // WaitAny takes the first signalled object in array order and consumes only that one. The
    // status is STATUS_WAIT_0 plus its index, so the third object gives STATUS_WAIT_0 + 2.
    if (waitType == WaitAny) {
        for (std::size_t i = 0; i < objects.size(); ++i) {
            if (SignalledFor(objects[i], thread)) {
                ConsumeSignal(objects[i], thread);
                return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
            }
        }
        return std::nullopt;
    }
    // An empty WaitAll is never satisfied here.
    if (objects.empty()) return std::nullopt;
    // Every object is checked before any is consumed, so a partial match takes no signal.
    for (const auto* object : objects) {
        if (!SignalledFor(object, thread)) return std::nullopt;
    }
    for (auto* object : objects) ConsumeSignal(object, thread);
    return STATUS_WAIT_0;
}

void Scheduler::satisfyWaitersLocked() {
    // Waiters are tried in the order they registered, so an earlier waiter may consume a signal
    // that a later one also waits for.
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        Waiter* waiter = *it;
        if (auto status = trySatisfyLocked(*waiter->thread, waiter->objects, waiter->waitType)) {
            waiter->done = true;
            waiter->status = *status;
            it = waiters_.erase(it);
            makeReadyLocked(*waiter->thread);
        } else {
            ++it;
        }
    }
}

void Scheduler::makeReadyLocked(ThreadState& thread) {
    // With real threads, the waiter's condition variable is notified. In virtual time, only a
    // system thread is marked Ready and appended to ready_.
    if (!kernel_.isVirtual()) {
        thread.wake.notify_all();
        return;
    }
    // The driving thread notices its own wait end; only handed-over threads queue for the baton.
    if (thread.system) {
        thread.run = ThreadState::Run::Ready;
        ready_.push_back(&thread);
    }
}

void Scheduler::timeoutFired(std::uint64_t waiterId) {
    auto guard = lock();
    // The lookup is by id, not by pointer. If the wait has already ended, its Waiter is gone from
    // waiters_ and the timeout does nothing.
    const auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](Waiter* w) { return w->id == waiterId; });
    if (it == waiters_.end()) return;
    Waiter* waiter = *it;
    waiters_.erase(it);
    // Cleared so that Unregister does not cancel an event that has already run.
    waiter->timeoutEvent = 0;
    waiter->done = true;
    waiter->status = STATUS_TIMEOUT;
    makeReadyLocked(*waiter->thread);
}

bool Scheduler::waitedOnInRange(const void* begin, std::size_t size) {
    const auto* first = static_cast<const char*>(begin);
    auto guard = lock();
    for (const Waiter* waiter : waiters_) {
        for (const auto* object : waiter->objects) {
            const auto* at = reinterpret_cast<const char*>(object);
            if (at >= first && at < first + size) return true;
        }
    }
    return false;
}

NTSTATUS Scheduler::wait(ThreadState& self, std::span<DISPATCHER_HEADER* const> objects, WAIT_TYPE waitType,
                         Deadline deadline) {
    auto guard = lock();
    // A wait that can be satisfied at once consumes its signals and never registers.
    if (auto status = trySatisfyLocked(self, objects, waitType)) return *status;
    // A Poll deadline returns STATUS_TIMEOUT without blocking.
    if (deadline.kind == Deadline::Kind::Poll) return STATUS_TIMEOUT;

    // The Waiter lives in this stack frame. Unregister takes it out of waiters_ before the frame
    // goes away.
    Waiter waiter{nextWaiterId_++, &self, objects, waitType, deadline};
    waiters_.push_back(&waiter);
    self.waiter = &waiter;
    self.run = ThreadState::Run::Waiting;
    if (deadline.kind == Deadline::Kind::At) {
        waiter.timeoutEvent =
            kernel_.clock().schedule(deadline.at, [this, id = waiter.id] { timeoutFired(id); });
    }
    // However the wait ends (also when the kernel ends the thread), it leaves no trace behind.
    struct Unregister {
        Scheduler& scheduler;
        std::unique_lock<DispatcherMutex>& guard;
        Waiter& waiter;
        ~Unregister() {
            // The lock may not be held when the destructor runs, for example when an exception
            // leaves yieldBlocked. It is retaken before shared state is touched.
            if (!guard.owns_lock()) guard.lock();
            std::erase(scheduler.waiters_, &waiter);
            if (waiter.timeoutEvent != 0) scheduler.kernel_.clock().cancel(waiter.timeoutEvent);
            waiter.thread->waiter = nullptr;
            waiter.thread->run = ThreadState::Run::Running;
        }
    } unregister{*this, guard, waiter};

    if (!kernel_.isVirtual()) {
        // The predicate also ends the wait on a kill request; that case then throws ThreadExit
        // below.
        self.wake.wait(guard, [&] { return waiter.done || self.killRequested; });
    } else if (self.resumer != nullptr) {
        // The thread yields with the lock released, then retakes it to read the outcome.
        guard.unlock();
        yieldBlocked(self);
        guard.lock();
    } else {
        // A thread with no resumer moves the virtual clock itself until its wait ends.
        return driveUntilDone(self, waiter, guard);
    }
    if (self.killRequested) throw ThreadExit{STATUS_SUCCESS};
    return waiter.status;
}

NTSTATUS Scheduler::driveUntilDone(ThreadState& self, Waiter& waiter, std::unique_lock<DispatcherMutex>& guard) {
    const cvclock::Nanos started = kernel_.now();
    cvclock::VirtualClock& clock = *kernel_.virtualClock();
    while (!waiter.done) {
        guard.unlock();
        kernel_.schedulingPoint();
        guard.lock();
        if (waiter.done) break;
        // Each round first lets other work run at the scheduling point, then fires the earliest
        // pending clock event.
        const auto next = clock.nextDue();
        // Only infinite waits use the horizon, measured from when driving began. With a 10 s
        // horizon, a start at 2 s and the next event at 13 s, the gap is 11 s and the wait is
        // reported.
        const bool pastHorizon = next && waiter.deadline.kind == Deadline::Kind::Infinite &&
                                 *next - started > kernel_.options().deadlockHorizon;
        // With no pending event, nothing can end the wait. It is reported and returns
        // STATUS_POSSIBLE_DEADLOCK, and Unregister then removes the Waiter.
        if (!next || pastHorizon) {
            std::string detail = "thread " + std::to_string(self.id) + " waits on " +
                                 std::to_string(waiter.objects.size()) + " object(s) ";
            detail += pastHorizon ? "without timeout and is still waiting after the deadlock horizon"
                                  : "and nothing is ready to run and no clock event is pending";
            // The lock is dropped around describeThreads and the report, then retaken for
            // Unregister.
            guard.unlock();
            detail += "; threads: " + describeThreads();
            kernel_.rules().report(Rule::Deadlock, detail);
            guard.lock();
            return STATUS_POSSIBLE_DEADLOCK;
        }
        guard.unlock();
        kernel_.fireNextEvent(*next);
        guard.lock();
    }
    return waiter.status;
}

}  // namespace cvkernel
