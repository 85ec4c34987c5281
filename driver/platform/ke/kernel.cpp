/*
 * Builds and tears down the per-machine kernel and routes the global kernel calls to it.
 * Kernel::current prefers the thread-local owner set by adoptAsOwnThread, then falls back to the
 * process-wide kernel installed by KernelScope. In virtual time, advanceTo and runUntilIdle fire
 * clock events one at a time, each followed by a scheduling point that drains DPCs and runs ready
 * threads below DISPATCH_LEVEL. Interrupt lines sit in a map keyed by vector under linesMutex_.
 * checkFreedRange checks DPCs, timers, waits and line contexts before pool memory is freed.
 */
#include "driver/platform/ke/kernel.h"

#include "driver/platform/ke/dpc_queue.h"
#include "driver/platform/ke/handle_table.h"
#include "driver/platform/ke/interrupt_line.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/ke/scheduler.h"
#include "driver/platform/mm/tagged_pool.h"
#include "driver/platform/ke/timers.h"
#include "os/clock/real_clock.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace cvkernel {

namespace {
// The installed kernel is process-wide; the owner is per thread and wins in current().
std::atomic<Kernel*> installedKernel{nullptr};
thread_local Kernel* ownerKernel = nullptr;

// stderr is flushed before abort so the message is not lost.
[[noreturn]] void Fatal(const char* message) {
    std::fprintf(stderr, "corvelmk kernel: %s\n", message);
    std::fflush(stderr);
    std::abort();
}
}  // namespace

std::unique_ptr<Kernel> Kernel::createVirtual(KernelOptions options) {
    return std::make_unique<Kernel>(std::make_unique<cvclock::VirtualClock>(), options);
}

std::unique_ptr<Kernel> Kernel::createReal(KernelOptions options) {
    return std::make_unique<Kernel>(std::make_unique<cvclock::RealClock>(), options);
}

// A virtual kernel answers false with a reason; otherwise the clock is cast to RealClock to reach
// its dispatch thread.
cvrealtime::Outcome Kernel::raiseClockThread(int priority) {
    if (isVirtual()) return {false, "virtual time has no clock thread"};
    return static_cast<cvclock::RealClock&>(*clock_).raiseDispatchThread(priority);
}

// Members start in declaration order: rules_ exists before pool_ takes it, and virtualClock_ reads
// clock_ after clock_ has received the moved pointer.
Kernel::Kernel(std::unique_ptr<cvclock::Clock> clock, KernelOptions options)
    : options_(options),
      clock_(std::move(clock)),
      virtualClock_(clock_->isVirtual() ? static_cast<cvclock::VirtualClock*>(clock_.get()) : nullptr),
      pool_(std::make_unique<TaggedPool>(rules_)),
      scheduler_(std::make_unique<Scheduler>(*this)),
      dpcs_(std::make_unique<DpcQueue>(*this)),
      timers_(std::make_unique<Timers>(*this)),
      handles_(std::make_unique<HandleTable>()),
      io_(std::make_unique<IoManager>(*this)) {
    // In real time a zero-delay event makes the clock's thread mark itself as this kernel's own,
    // so calls it makes reach this kernel even with another one installed.
    if (!isVirtual()) {
        // Board events, timer expiries and DPCs run on the real clock's thread: it belongs to this kernel too.
        clock_->schedule(0, [this] { adoptAsOwnThread(); });
        dpcs_->drainOnClock();
    }
}

// Clears the installed pointer when it still names this kernel, so current() cannot reach a
// destroyed object.
Kernel::~Kernel() {
    if (installedKernel.load() == this) {
        std::fprintf(stderr, "corvelmk kernel: destroyed while installed as the current kernel\n");
        installedKernel = nullptr;
    }
    if (const std::size_t live = scheduler_->liveSystemThreads(); live != 0) {
        std::fprintf(stderr, "corvelmk kernel: ending %zu system thread(s) still running at shutdown\n", live);
    }
    // Threads first (their waits cancel clock events), then the handles that name them, then the DPC drains;
    // the clock goes before the parts its events call into.
    scheduler_->shutdown();
    handles_->closeAll();
    // Reports what drivers left behind while the pool can still name it.
    io_.reset();
    dpcs_->stopClockDrains();
    // virtualClock_ is cleared before clock_ is reset, so it never points to a destroyed clock.
    virtualClock_ = nullptr;
    clock_.reset();
}

Kernel& Kernel::current() {
    if (ownerKernel != nullptr) return *ownerKernel;
    Kernel* kernel = installedKernel.load();
    if (kernel == nullptr) Fatal("a kernel call was made with no kernel installed (see KernelScope)");
    return *kernel;
}

Kernel* Kernel::installed() { return installedKernel.load(); }

void Kernel::adoptAsOwnThread() { ownerKernel = this; }

ThreadState& Kernel::currentThread() { return scheduler_->current(); }

// The line is created under linesMutex_ on first use of the vector and lives until the kernel
// ends, so the returned reference stays valid.
InterruptLine& Kernel::interruptLine(ULONG vector) {
    std::lock_guard lock(linesMutex_);
    auto& line = lines_[vector];
    if (!line) line = std::make_unique<InterruptLine>(*this, vector);
    return *line;
}

std::size_t Kernel::liveSystemThreads() { return scheduler_->liveSystemThreads(); }

void Kernel::levelLowered(KIRQL to) {
    // A line still masked after this marks itself pending again.
    if (interruptPending_.exchange(false)) {
        // Line pointers are copied under the lock and serviced without it, because a service run
        // calls levelLowered again, and that call may lock linesMutex_ a second time.
        std::vector<InterruptLine*> lines;
        {
            std::lock_guard lock(linesMutex_);
            for (auto& [vector, line] : lines_) lines.push_back(line.get());
        }
        for (InterruptLine* line : lines) line->servicePending(to);
    }
    // Only virtual time drains here; in real time the clock's thread runs DPCs.
    if (isVirtual() && to < DISPATCH_LEVEL) dpcs_->drain();
}

void Kernel::schedulingPoint() {
    // Does nothing in real time or at DISPATCH_LEVEL and above, where no DPC or thread switch may
    // happen.
    if (!isVirtual() || currentThread().irql >= DISPATCH_LEVEL) return;
    dpcs_->drain();
    scheduler_->runReady();
}

bool Kernel::fireNextEvent(cvclock::Nanos until) {
    if (!virtualClock_->fireNext(until)) return false;
    schedulingPoint();
    return true;
}

// The first scheduling point runs work already ready before any event fires. Events due by `until`
// then fire one by one, each with its own scheduling point. The clock then moves to `until` even
// if no event lies there.
void Kernel::advanceTo(cvclock::Nanos until) {
    if (!isVirtual()) Fatal("advanceTo/advanceBy need a kernel on a virtual clock");
    schedulingPoint();
    while (fireNextEvent(until)) {
    }
    virtualClock_->advanceTo(until);
    schedulingPoint();
}

void Kernel::runUntilIdle() {
    if (!isVirtual()) Fatal("runUntilIdle needs a kernel on a virtual clock");
    // Above DISPATCH_LEVEL nothing but the events themselves can run: fire them once and stop.
    const bool canSchedule = currentThread().irql < DISPATCH_LEVEL;
    for (;;) {
        bool progressed = false;
        while (fireNextEvent(now())) progressed = true;
        if (canSchedule && (scheduler_->anyReady() || !dpcs_->empty())) {
            schedulingPoint();
            progressed = true;
        }
        // Returns after a round in which no event fired and nothing was scheduled.
        if (!progressed) return;
    }
}

// Removes queued DPCs and cancels armed timers in the range as a side effect, then builds one
// report. E.g. one DPC and two timers give "1 queued DPC(s) 2 armed timer(s) "; nothing found
// means no report.
void Kernel::checkFreedRange(const void* begin, std::size_t size) {
    std::string found;
    if (const std::size_t dpcs = dpcs_->removeInRange(begin, size)) {
        found += std::to_string(dpcs) + " queued DPC(s) ";
    }
    if (const std::size_t timers = timers_->cancelInRange(begin, size)) {
        found += std::to_string(timers) + " armed timer(s) ";
    }
    if (scheduler_->waitedOnInRange(begin, size)) found += "an object a thread waits on ";
    {
        std::lock_guard lock(linesMutex_);
        for (auto& [vector, line] : lines_) {
            if (line->contextInRange(begin, size)) {
                found += "the context of a connected interrupt (vector " + std::to_string(vector) + ") ";
            }
        }
    }
    if (found.empty()) return;
    rules_.report(Rule::FreeActiveObject, "freeing pool memory that holds " + found +
                                              "(queued DPCs are dequeued and timers cancelled)");
}

// Saves the kernel installed before and puts it back on destruction, so nested scopes restore in
// reverse order.
KernelScope::KernelScope(Kernel& kernel) : previous_(installedKernel.exchange(&kernel)) {}

KernelScope::~KernelScope() { installedKernel = previous_; }

}  // namespace cvkernel
