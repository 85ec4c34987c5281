// A clock whose time moves only when its owner advances it. Everything due fires in (time, order scheduled)
// order on the advancing thread, so a test sees the same sequence of events on every run and every machine.
#pragma once

#include "os/clock/event_queue.h"

#include <mutex>
#include <optional>

namespace cvclock {

class VirtualClock final : public Clock {
public:
    Nanos now() const override;
    EventId schedule(Nanos at, Task fn) override;
    bool cancel(EventId id) override;
    bool isVirtual() const override { return true; }

    // Moves time to `until`, firing every event due on the way, including events that fired events schedule.
    // Time never goes back: an `until` in the past fires what is due now and leaves the time as it is.
    void advanceTo(Nanos until);
    void advanceBy(Nanos delta) { advanceTo(now() + delta); }

    // Moves time to the earliest pending event and fires every event due then. False when nothing is pending.
    bool runNext();

    // Fires only the earliest event due at or before `until`, moving time to its due time; false when none is
    // due. Lets an owner (the kernel stand-in) run its own work between two events of one advance.
    bool fireNext(Nanos until) { return fireOne(until); }

    std::optional<Nanos> nextDue() const;
    std::size_t pending() const;

private:
    // Pops and fires one event due at or before `until`; false when there is none.
    bool fireOne(Nanos until);

    mutable std::mutex mutex_;
    Nanos now_ = 0;
    EventQueue queue_;
};

}  // namespace cvclock
