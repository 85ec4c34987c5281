/*
 * Keeps pending events as a binary min-heap of slot numbers over a vector of slots, and each slot
 * records its own heap position so that an event can be removed from the middle. `push` takes a
 * freed slot or appends one, bumps the slot's use count and returns `(use << 24) | slot`. `erase`
 * accepts an id only while that slot is pending under the same use. `erase` and `popDue` both end
 * in Remove, which refills the hole and puts the slot back on the free list.
 */
#include "os/clock/event_queue.h"

#include <cstdio>
#include <cstdlib>

namespace cvclock {

// Room for the events a busy machine keeps pending (eight cards' timers, waits and half-ring events), so the
// queue does not grow while it runs.
EventQueue::EventQueue() {
    slots_.reserve(1024);
    free_.reserve(1024);
    heap_.reserve(1024);
}

EventId EventQueue::push(Nanos at, Task fn) {
    std::uint32_t slot = 0;
    if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
    } else {
        if (slots_.size() > kSlotMask) {
            // Sixteen million pending events is a machine scheduling without end; going on would reuse ids.
            std::fprintf(stderr, "clock: more than %llu pending events\n", static_cast<unsigned long long>(kSlotMask));
            std::abort();
        }
        slot = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    Slot& entry = slots_[slot];
    entry.fn = std::move(fn);
    entry.at = at;
    entry.order = nextOrder_++;
    // Use is bumped before the id is built, so the first use is 1 and no id is ever 0: slot 0
    // first gives `1 << 24`, and slot 5 on its third use gives `(3 << 24) | 5`.
    ++entry.use;
    entry.pending = true;
    heap_.push_back(slot);
    entry.heapIndex = static_cast<std::uint32_t>(heap_.size() - 1);
    SiftUp(heap_.size() - 1);
    return (entry.use << kSlotBits) | slot;
}

bool EventQueue::erase(EventId id) {
    const std::uint64_t slot = id & kSlotMask;
    if (slot >= slots_.size()) return false;
    const Slot& entry = slots_[slot];
    // A stale id carries an older use than the slot's current one, and id 0 asks for use 0, which
    // no pushed slot has.
    if (!entry.pending || entry.use != (id >> kSlotBits)) return false;
    Remove(static_cast<std::uint32_t>(slot));
    return true;
}

std::optional<Nanos> EventQueue::nextDue() const {
    if (heap_.empty()) return std::nullopt;
    return slots_[heap_.front()].at;
}

bool EventQueue::popDue(Nanos until, Nanos& at, Task& fn) {
    // An event due exactly at `until` is still popped.
    if (heap_.empty() || slots_[heap_.front()].at > until) return false;
    const std::uint32_t slot = heap_.front();
    at = slots_[slot].at;
    // The task is moved out before Remove resets the slot's own copy.
    fn = std::move(slots_[slot].fn);
    Remove(slot);
    return true;
}

bool EventQueue::Earlier(std::uint32_t a, std::uint32_t b) const {
    const Slot& first = slots_[a];
    const Slot& second = slots_[b];
    // Ties in due time fall back to scheduling order, so same-time events leave in the order they
    // were pushed.
    return first.at != second.at ? first.at < second.at : first.order < second.order;
}

void EventQueue::Place(std::size_t index, std::uint32_t slot) {
    heap_[index] = slot;
    slots_[slot].heapIndex = static_cast<std::uint32_t>(index);
}

void EventQueue::SiftUp(std::size_t index) {
    const std::uint32_t slot = heap_[index];
    // The moving slot is held aside while earlier parents shift down, then placed once; Place
    // keeps each slot's heapIndex in step with the heap.
    while (index > 0) {
        const std::size_t parent = (index - 1) / 2;
        if (!Earlier(slot, heap_[parent])) break;
        Place(index, heap_[parent]);
        index = parent;
    }
    Place(index, slot);
}

void EventQueue::SiftDown(std::size_t index) {
    const std::uint32_t slot = heap_[index];
    for (;;) {
        std::size_t child = 2 * index + 1;
        if (child >= heap_.size()) break;
        // The earlier of the two children is the one that may move up.
        if (child + 1 < heap_.size() && Earlier(heap_[child + 1], heap_[child])) ++child;
        if (!Earlier(heap_[child], slot)) break;
        Place(index, heap_[child]);
        index = child;
    }
    Place(index, slot);
}

void EventQueue::Remove(std::uint32_t slot) {
    Slot& entry = slots_[slot];
    const std::size_t index = entry.heapIndex;
    const std::uint32_t last = heap_.back();
    heap_.pop_back();
    // When the removed entry was the last one, popping was enough. Otherwise the moved-in entry
    // may belong above or below the hole, so it is sifted down and then up from wherever it ended.
    if (index < heap_.size()) {
        Place(index, last);
        SiftDown(index);
        SiftUp(slots_[last].heapIndex);
    }
    // The task's captures are released now, not when the slot is next taken.
    entry.fn.Reset();
    entry.pending = false;
    free_.push_back(slot);
}

}  // namespace cvclock
