// The machine's one time source. The kernel stand-in (timers, DPCs, waits, the performance counter) and the
// boards (sample clock, DMA, interrupts) both schedule on it, so a virtual clock in a test orders every event of
// the whole machine deterministically.
#pragma once

#include "os/clock/task.h"

#include <cstdint>
#include <functional>

namespace cvclock {

// Time in nanoseconds since the clock was created.
using Nanos = std::int64_t;

constexpr Nanos kMicrosecond = 1000;
constexpr Nanos kMillisecond = 1000 * kMicrosecond;
constexpr Nanos kSecond = 1000 * kMillisecond;

// Handle of a scheduled event; 0 is never a valid id.
using EventId = std::uint64_t;

class Clock {
public:
    virtual ~Clock() = default;

    virtual Nanos now() const = 0;

    // Runs `fn` once when the clock reaches `at` (at once, on the clock's dispatch, when `at` is already past).
    // Events due at the same time fire in the order they were scheduled. `fn` runs on the clock's dispatch
    // context: the thread that advances a virtual clock, or the real clock's own thread. A small `fn` is held
    // without asking the heap (see Task).
    virtual EventId schedule(Nanos at, Task fn) = 0;

    // Removes a pending event. Returns false when it already fired, was cancelled or never existed.
    virtual bool cancel(EventId id) = 0;

    virtual bool isVirtual() const = 0;

    // The system's monotonic clock (CLOCK_MONOTONIC, the same in every process) at this clock's time 0, so that
    // a time of the machine can be told to another process; 0 for a virtual clock, whose time is its own.
    virtual Nanos monotonicOrigin() const { return 0; }
};

}  // namespace cvclock
