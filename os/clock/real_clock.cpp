/*
 * Keeps real time for scheduled events. The constructor records a steady_clock start and launches
 * a jthread that runs dispatchLoop. The loop takes events from the queue once they are due and
 * runs each one with the mutex released. schedule and cancel use the same mutex from any thread,
 * and schedule bumps generation_ so a sleeping loop re-reads the earliest due time. All times are
 * nanoseconds counted from construction.
 */
#include "os/clock/real_clock.h"

namespace cvclock {

RealClock::RealClock()
    : start_(std::chrono::steady_clock::now()), thread_([this](std::stop_token stop) { dispatchLoop(stop); }) {}

// thread_ is declared last, so it is destroyed first; the jthread joins the dispatch thread before
// the queue and mutex it uses are destroyed.
RealClock::~RealClock() {
    thread_.request_stop();
    wake_.notify_all();
}

cvrealtime::Outcome RealClock::raiseDispatchThread(int priority) {
    return cvrealtime::RequestRealtime(thread_.native_handle(), priority);
}

Nanos RealClock::now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
}

// steady_clock is CLOCK_MONOTONIC on Linux.
Nanos RealClock::monotonicOrigin() const {
    // Adding this to now() gives the absolute steady_clock reading, so relative event times can be
    // matched to other monotonic timestamps.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(start_.time_since_epoch()).count();
}

EventId RealClock::schedule(Nanos at, Task fn) {
    std::lock_guard lock(mutex_);
    const EventId id = queue_.push(at, std::move(fn));
    // The wait predicate checks generation_, so a notify without this change would put the loop
    // straight back to sleep until its old deadline.
    ++generation_;
    wake_.notify_all();
    return id;
}

bool RealClock::cancel(EventId id) {
    std::lock_guard lock(mutex_);
    return queue_.erase(id);
}

void RealClock::dispatchLoop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    Nanos at = 0;
    Task fn;
    while (!stop.stop_requested()) {
        if (queue_.popDue(now(), at, fn)) {
            // The task runs unlocked so it can call schedule or cancel, which take this mutex.
            lock.unlock();
            fn();
            fn.Reset();  // what the event held goes before the lock is taken again
            lock.lock();
            continue;
        }
        // Sleep until the earliest event is due or a new event may be earlier.
        const auto seen = generation_;
        const auto changed = [&] { return generation_ != seen; };
        if (const auto next = queue_.nextDue()) {
            // This converts the relative due time back into a steady_clock time point. The wait
            // ends at that deadline, on a stop request, or when generation_ changes.
            wake_.wait_until(lock, stop, start_ + std::chrono::nanoseconds(*next), changed);
        } else {
            wake_.wait(lock, stop, changed);
        }
    }
}

}  // namespace cvclock
