/*
 * Delivers level-triggered interrupts for one vector. The line's flags, connection list and
 * counters are guarded by mutex_. pending_ is atomic, so servicePending can test it without the
 * lock. SetLineLevel and connect call service(). If the calling thread is at or above the line's
 * level, service marks the line pending and flags the kernel. Otherwise it runs the chain of
 * routines on the calling thread. Kernel::levelLowered later calls servicePending to deliver a
 * deferred interrupt. disconnect waits for a running service to end, so its caller may free the
 * object.
 */
#include "driver/platform/ke/interrupt_line.h"

#include "driver/platform/ke/kernel.h"
#include "driver/platform/ke/scheduler.h"
#include "driver/platform/ke/spin_lock_core.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <span>
#include <thread>

namespace cvkernel {

// Deletes every object still connected, printing one line per object.
InterruptLine::~InterruptLine() {
    for (KINTERRUPT* interrupt : connected_) {
        std::fprintf(stderr, "corvelmk kernel: interrupt on vector %u still connected at shutdown\n", vector_);
        delete interrupt;
    }
}

void InterruptLine::SetLineLevel(bool asserted) {
    {
        std::lock_guard lock(mutex_);
        asserted_ = asserted;
        // Deasserting clears the storm and pending flags, so the next assertion is serviced
        // afresh.
        if (!asserted) {
            stormed_ = false;
            pending_ = false;
            return;
        }
        // A routine running right now sees the line still asserted and runs again.
        if (servicing_) return;
    }
    service();
}

bool InterruptLine::asserted() const {
    std::lock_guard lock(mutex_);
    return asserted_;
}

InterruptLine::Counters InterruptLine::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

NTSTATUS InterruptLine::connect(KINTERRUPT* interrupt) {
    {
        std::lock_guard lock(mutex_);
        for (const KINTERRUPT* other : connected_) {
            // Every connection must ask to share and use the same Irql. service compares the
            // thread's level only with the first object's Irql. The first connection always
            // passes; e.g. with a shared object at Irql 5 connected, a shared one at Irql 6 is
            // refused.
            if (!other->Shared || !interrupt->Shared || other->Irql != interrupt->Irql) {
                return STATUS_INVALID_PARAMETER;
            }
        }
        // The cap matches the stack array in service; a 17th connection gets
        // STATUS_INSUFFICIENT_RESOURCES.
        if (connected_.size() >= kMaxShared) return STATUS_INSUFFICIENT_RESOURCES;
        connected_.push_back(interrupt);
    }
    // A line that is asserted already interrupts as soon as a routine is there.
    service();
    return STATUS_SUCCESS;
}

void InterruptLine::disconnect(KINTERRUPT* interrupt) {
    std::unique_lock lock(mutex_);
    // A service round that starts after this no longer sees the object, but a round in progress
    // works from its own stack copy, hence the wait below.
    std::erase(connected_, interrupt);
    // In real time the routine may be running on another thread right now.
    while (servicing_) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
    }
}

void InterruptLine::servicePending(KIRQL level) {
    // This check takes no lock, which keeps levelLowered cheap for lines with nothing waiting.
    if (!pending_.load()) return;
    {
        std::lock_guard lock(mutex_);
        // Still masked, e.g. a line at Irql 5 with the level lowered only to 5. The kernel flag,
        // cleared by levelLowered before this call, is set again so a later lowering retries.
        if (connected_.empty() || connected_.front()->Irql <= level) {
            kernel_.notePendingInterrupt();
            return;
        }
    }
    service();
}

// Tests each connected context against the half-open range [begin, begin + size);
// Kernel::checkFreedRange uses this before pool memory is freed.
bool InterruptLine::contextInRange(const void* begin, std::size_t size) {
    const auto* first = static_cast<const char*>(begin);
    std::lock_guard lock(mutex_);
    return std::any_of(connected_.begin(), connected_.end(), [&](const KINTERRUPT* interrupt) {
        const auto* at = static_cast<const char*>(interrupt->ServiceContext);
        return at >= first && at < first + size;
    });
}

void InterruptLine::service() {
    ThreadState& thread = kernel_.currentThread();
    std::unique_lock lock(mutex_);
    // Returns without action if a run is in progress (that run loops while the line stays
    // asserted), if the line is deasserted or stormed, or if nothing is connected.
    if (servicing_ || !asserted_ || stormed_ || connected_.empty()) return;
    if (thread.irql >= connected_.front()->Irql) {
        // Masked: the interrupt is delivered when this processor's level drops below the line's.
        pending_ = true;
        ++counters_.deferred;
        kernel_.notePendingInterrupt();
        return;
    }
    pending_ = false;
    // Set before the lock is dropped, so an assertion arriving during the run returns early in
    // SetLineLevel or here instead of nesting.
    servicing_ = true;
    const KIRQL interrupted = thread.irql;
    const unsigned limit = kernel_.options().interruptStormLimit;
    unsigned claimedInARow = 0;
    bool storm = false;
    while (asserted_) {
        // The chain is copied and mutex_ released before any routine runs, so a routine or the
        // board may take the lock, e.g. to deassert the line; the copy needs no heap.
        std::array<KINTERRUPT*, kMaxShared> chain{};
        const std::size_t sharing = connected_.size();
        std::copy(connected_.begin(), connected_.end(), chain.begin());
        lock.unlock();
        bool claimed = false;
        for (KINTERRUPT* interrupt : std::span(chain.data(), sharing)) {
            // Each routine runs at its own synchronize level with its own lock; if the lock cannot
            // be taken, that routine is skipped.
            thread.irql = interrupt->SynchronizeIrql;
            if (!TakeSpinLock(kernel_, interrupt->SpinLock, thread, "interrupt dispatch")) continue;
            claimed = interrupt->ServiceRoutine(interrupt, interrupt->ServiceContext) != FALSE;
            if (thread.irql != interrupt->SynchronizeIrql) {
                kernel_.rules().report(Rule::RoutineChangedIrql, "an interrupt service routine on vector " +
                                                                     std::to_string(vector_) +
                                                                     " returned at level " +
                                                                     std::to_string(thread.irql));
                // The level is reset, so GiveSpinLock and the next routine see the level they
                // expect.
                thread.irql = interrupt->SynchronizeIrql;
            }
            GiveSpinLock(kernel_, interrupt->SpinLock, thread, "interrupt dispatch");
            // The first routine that claims ends the round; routines after it do not run until the
            // next round.
            if (claimed) break;
        }
        thread.irql = interrupted;
        lock.lock();
        // An unclaimed round ends service with the line still asserted; nothing runs until service
        // is called again.
        if (!claimed) {
            ++counters_.unclaimed;
            break;
        }
        ++counters_.serviced;
        // With the default limit of 1000, the 1000th claimed round in a row with the line still
        // asserted sets stormed_. With a limit of 0, the first claimed round does.
        if (++claimedInARow >= limit && asserted_) {
            stormed_ = true;
            ++counters_.storms;
            storm = true;
            break;
        }
    }
    servicing_ = false;
    lock.unlock();
    // The storm is reported after mutex_ is released, so the rule checker never runs under the
    // line's lock.
    if (storm) {
        kernel_.rules().report(Rule::InterruptStorm,
                               "vector " + std::to_string(vector_) + ": the line stayed asserted after " +
                                   std::to_string(limit) + " claimed runs of its service routine");
    }
    // DPCs the routine queued run now if the interrupted code was below DISPATCH_LEVEL.
    kernel_.levelLowered(interrupted);
}

}  // namespace cvkernel
