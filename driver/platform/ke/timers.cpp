/*
 * Keeps each armed KTIMER as an event on the kernel clock, with all bookkeeping done under the
 * scheduler lock. set and cancel disarm through disarmLocked, and set re-arms through armLocked.
 * When the clock runs the event, fired signals the timer, re-arms a periodic one and satisfies
 * waiters, then queues the DPC outside the lock. A generation number captured in each event lets
 * fired ignore an expiry whose arming was replaced or cancelled.
 */
#include "driver/platform/ke/timers.h"

#include "driver/platform/ke/dpc_queue.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/ke/scheduler.h"
#include "driver/platform/ke/time_base.h"

#include <vector>

namespace cvkernel {

void Timers::armLocked(KTIMER* timer, cvclock::Nanos at) {
    // Each arming takes a fresh generation, so a callback captured for an older arming fails the
    // check in fired.
    const std::uint64_t generation = nextGeneration_++;
    const cvclock::EventId event =
        kernel_.clock().schedule(at, [this, timer, generation] { fired(timer, generation); });
    // operator[] reuses the entry left from an earlier arming, so a re-arm needs no new
    // allocation.
    armed_[timer] = {event, generation, true};
    // DueTime holds the absolute system time. For example, clock time 5 ms (5000000 ns) is stored
    // as kSystemTimeBase + 50000.
    timer->DueTime.QuadPart = static_cast<ULONGLONG>(SystemTimeAt(at));
    timer->Inserted = TRUE;
}

bool Timers::disarmLocked(KTIMER* timer) {
    const auto it = armed_.find(timer);
    // An entry kept after a firing or a cancel counts as not armed, so the call returns false for
    // it.
    if (it == armed_.end() || !it->second.armed) return false;
    kernel_.clock().cancel(it->second.event);
    it->second.armed = false;
    timer->Inserted = FALSE;
    return true;
}

bool Timers::set(KTIMER* timer, cvclock::Nanos at, LONG periodMs, KDPC* dpc) {
    auto guard = kernel_.scheduler().lock();
    const bool wasSet = disarmLocked(timer);
    // Setting clears the signal, so waiters block until the new due time.
    timer->Header.SignalState = 0;
    timer->Period = periodMs;
    timer->Dpc = dpc;
    armLocked(timer, at);
    return wasSet;
}

bool Timers::cancel(KTIMER* timer) {
    auto guard = kernel_.scheduler().lock();
    return disarmLocked(timer);
}

std::size_t Timers::cancelInRange(const void* begin, std::size_t size) {
    const auto* first = static_cast<const char*>(begin);
    auto guard = kernel_.scheduler().lock();
    std::size_t disarmed = 0;
    for (auto it = armed_.begin(); it != armed_.end();) {
        const auto* at = reinterpret_cast<const char*>(it->first);
        // Compares the KTIMER objects' own addresses. Every entry in the range is erased whether
        // armed or not, but only armed ones are counted.
        if (at < first || at >= first + size) {
            ++it;
            continue;
        }
        if (it->second.armed) {
            kernel_.clock().cancel(it->second.event);
            it->first->Inserted = FALSE;
            ++disarmed;
        }
        it = armed_.erase(it);
    }
    return disarmed;
}

void Timers::fired(KTIMER* timer, std::uint64_t generation) {
    KDPC* dpc = nullptr;
    ULARGE_INTEGER due{};
    {
        auto guard = kernel_.scheduler().lock();
        const auto it = armed_.find(timer);
        // A missing entry, a disarmed one or an older generation means this event no longer
        // belongs to the timer's current arming, so the timer is left untouched.
        if (it == armed_.end() || !it->second.armed || it->second.generation != generation) return;
        it->second.armed = false;
        due = timer->DueTime;
        dpc = timer->Dpc;
        timer->Inserted = FALSE;
        timer->Header.SignalState = 1;
        // The next period counts from the current clock time, not from the old due time. For
        // example, a 10 ms period that fires at 25 ms next fires at 35 ms.
        if (timer->Period > 0) armLocked(timer, kernel_.now() + timer->Period * cvclock::kMillisecond);
        // Runs after SignalState is set and while the lock is still held, so waiters see the
        // signal together with the re-arm.
        kernel_.scheduler().satisfyWaitersLocked();
    }
    if (dpc == nullptr) return;
    // The DPC's two system arguments carry the due time's low and high 32-bit halves.
    auto* low = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(due.u.LowPart));
    auto* high = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(due.u.HighPart));
    // Only in virtual time, below DISPATCH_LEVEL and after a successful insert is the DPC queue
    // drained right here. Otherwise the DPC is only queued.
    if (kernel_.dpcs().insert(dpc, low, high) && kernel_.isVirtual() &&
        kernel_.currentThread().irql < DISPATCH_LEVEL) {
        kernel_.dpcs().drain();
    }
}

}  // namespace cvkernel
