// The kernel's armed timers: each one is a clock event; when it fires the timer is signalled (waking its
// waiters) and its DPC queued with the due time as arguments, as the kernel does.
#pragma once

#include "driver/platform/ke/timer.h"
#include "os/clock/clock.h"

#include <cstdint>
#include <unordered_map>

namespace cvkernel {

class Kernel;

class Timers {
public:
    explicit Timers(Kernel& kernel) : kernel_(kernel) {}

    // Arms the timer for clock time `at`; true when it was armed before (the old expiry is dropped).
    bool set(KTIMER* timer, cvclock::Nanos at, LONG periodMs, KDPC* dpc);
    // Disarms; true when it was armed.
    bool cancel(KTIMER* timer);
    // Disarms every timer whose object lies in [begin, begin + size); returns how many.
    std::size_t cancelInRange(const void* begin, std::size_t size);

private:
    struct Arm {
        cvclock::EventId event = 0;
        std::uint64_t generation = 0;
        bool armed = false;
    };
    // Caller holds the dispatcher lock.
    void armLocked(KTIMER* timer, cvclock::Nanos at);
    bool disarmLocked(KTIMER* timer);
    void fired(KTIMER* timer, std::uint64_t generation);

    Kernel& kernel_;
    // Guarded by the dispatcher lock. An expiry whose generation no longer matches was cancelled or re-armed
    // while the real clock was about to fire it, and is dropped without touching the timer. A timer's entry
    // stays after it fired or was cancelled (until its memory is freed), so re-arming it, as a periodic service
    // does every tick, asks the heap for nothing.
    std::unordered_map<KTIMER*, Arm> armed_;
    std::uint64_t nextGeneration_ = 1;
};

}  // namespace cvkernel
