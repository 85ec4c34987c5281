// Pending events of a clock, ordered by due time and then by the order they were scheduled.
// Not thread-safe: the owning clock guards it.
#pragma once

#include "os/clock/clock.h"

#include <map>
#include <optional>
#include <utility>

namespace cvclock {

class EventQueue {
public:
    EventId push(Nanos at, std::function<void()> fn);
    bool erase(EventId id);
    std::optional<Nanos> nextDue() const;
    // Removes the earliest event when it is due at or before `until`.
    std::optional<std::pair<Nanos, std::function<void()>>> popDue(Nanos until);
    std::size_t size() const { return byOrder_.size(); }

private:
    // Ids grow monotonically, so (time, id) is the firing order.
    std::map<std::pair<Nanos, EventId>, std::function<void()>> byOrder_;
    std::map<EventId, Nanos> dueOf_;
    EventId nextId_ = 1;
};

}  // namespace cvclock
