// Pending events of a clock, ordered by due time and then by the order they were scheduled.
// Events live in slots that are used again once their event fired or was cancelled, and the order is a heap of
// slot numbers, so once the queue has held as many events as it ever will, scheduling, cancelling and firing
// ask the heap for nothing.
// Not thread-safe: the owning clock guards it.
#pragma once

#include "os/clock/clock.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace cvclock {

class EventQueue {
public:
    EventQueue();

    EventId push(Nanos at, Task fn);
    bool erase(EventId id);
    std::optional<Nanos> nextDue() const;
    // Removes the earliest event when it is due at or before `until`, handing over its time and task.
    bool popDue(Nanos until, Nanos& at, Task& fn);
    std::size_t size() const { return heap_.size(); }

private:
    // An id names its slot (low bits) and the slot's use (high bits), so an id of an event that fired or was
    // cancelled never reaches the slot's next event.
    static constexpr int kSlotBits = 24;
    static constexpr std::uint64_t kSlotMask = (std::uint64_t{1} << kSlotBits) - 1;

    struct Slot {
        Task fn;
        Nanos at = 0;
        std::uint64_t order = 0;  // when it was scheduled, for events due at the same time
        std::uint64_t use = 0;    // bumped each time the slot takes an event
        std::uint32_t heapIndex = 0;
        bool pending = false;
    };

    bool Earlier(std::uint32_t a, std::uint32_t b) const;
    void Place(std::size_t index, std::uint32_t slot);
    void SiftUp(std::size_t index);
    void SiftDown(std::size_t index);
    // Takes slot `slot` out of the heap and frees it.
    void Remove(std::uint32_t slot);

    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
    std::vector<std::uint32_t> heap_;  // slot numbers, earliest first
    std::uint64_t nextOrder_ = 1;
};

}  // namespace cvclock
