/*
 * Drives simulated time. Every method takes mutex_, and now_ changes only in fireOne and
 * advanceTo. advanceTo calls fireOne repeatedly, so events that fired tasks schedule for before
 * `until` also run in the same advance.
 */
#include "os/clock/virtual_clock.h"

namespace cvclock {

Nanos VirtualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

EventId VirtualClock::schedule(Nanos at, Task fn) {
    std::lock_guard lock(mutex_);
    return queue_.push(at, std::move(fn));
}

bool VirtualClock::cancel(EventId id) {
    std::lock_guard lock(mutex_);
    return queue_.erase(id);
}

bool VirtualClock::fireOne(Nanos until) {
    std::unique_lock lock(mutex_);
    Nanos at = 0;
    Task fn;
    if (!queue_.popDue(until, at, fn)) return false;
    // An event scheduled for an earlier time fires at the current time; time never moves backward.
    if (at > now_) now_ = at;
    lock.unlock();
    // The event runs without the lock so it may schedule, cancel and read the time.
    fn();
    return true;
}

void VirtualClock::advanceTo(Nanos until) {
    // Each pass re-locks and pops again, so it sees events added by the task that just ran.
    while (fireOne(until)) {
    }
    std::lock_guard lock(mutex_);
    if (until > now_) now_ = until;
}

bool VirtualClock::runNext() {
    const auto due = nextDue();
    if (!due) return false;
    // For example, with events pending at 5, 5 and 9, this moves time to 5 and fires both events
    // due at 5; the one at 9 stays pending.
    advanceTo(*due);
    return true;
}

std::optional<Nanos> VirtualClock::nextDue() const {
    std::lock_guard lock(mutex_);
    return queue_.nextDue();
}

std::size_t VirtualClock::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace cvclock
