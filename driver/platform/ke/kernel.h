// The emulated machine's kernel: one object per machine owns the clock, the pool, the DPC queue, the timers,
// the threads, the interrupt lines, the handle table and the rule checker. The Windows-named kernel calls reach
// the kernel that is installed as current (KernelScope), so driver code looks exactly like kernel code.
//
// A test creates a fresh kernel with a virtual clock, installs it, and drives it with advanceBy/advanceTo/
// runUntilIdle (see scheduler.h for how threads, DPCs and clock events interleave in virtual time).
#pragma once

#include "driver/platform/ke/irql.h"
#include "driver/platform/ke/rules.h"
#include "driver/platform/base/types.h"
#include "os/clock/clock.h"
#include "os/clock/virtual_clock.h"
#include "os/realtime/realtime_thread.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace cvreg {
class Registry;
}

namespace cvkernel {

class DpcQueue;
class HandleTable;
class InterruptLine;
class IoManager;
class Scheduler;
class TaggedPool;
class Timers;
struct ThreadState;

struct KernelOptions {
    // A wait without timeout by the time-driving thread that is still unsatisfied after this much virtual
    // time is reported as a deadlock (a periodic timer would otherwise keep it going forever).
    cvclock::Nanos deadlockHorizon = 60 * cvclock::kSecond;
    // Back-to-back claimed runs of one level-triggered line, with the line still asserted, that count as an
    // interrupt storm.
    unsigned interruptStormLimit = 1000;
    // What PsGetVersion reports.
    ULONG osMajorVersion = 6;
    ULONG osMinorVersion = 1;
    ULONG osBuildNumber = 7601;
};

class Kernel {
public:
    // A kernel on its own virtual clock (tests) or on the real clock (the machine).
    static std::unique_ptr<Kernel> createVirtual(KernelOptions options = {});
    static std::unique_ptr<Kernel> createReal(KernelOptions options = {});
    Kernel(std::unique_ptr<cvclock::Clock> clock, KernelOptions options);
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    // The kernel of the calling thread: for the kernel's own threads (system threads, the clock's thread) the one
    // they belong to, for any other thread the installed one. Aborts with a message when there is none.
    static Kernel& current();
    // Marks the calling thread as one of this kernel's own threads.
    void adoptAsOwnThread();
    static Kernel* installed();

    cvclock::Clock& clock() { return *clock_; }
    // Null in real time.
    cvclock::VirtualClock* virtualClock() { return virtualClock_; }
    bool isVirtual() const { return virtualClock_ != nullptr; }
    cvclock::Nanos now() const { return clock_->now(); }
    const KernelOptions& options() const { return options_; }
    // Real time: asks for real-time scheduling of the clock's thread, which runs interrupts, timers and DPCs.
    // Virtual time has no such thread and answers so.
    cvrealtime::Outcome raiseClockThread(int priority);

    // --- driving virtual time (tests and the board); from a thread below DISPATCH_LEVEL ---
    // Fires every clock event due up to `until`, one at a time, running DPCs and ready threads after each.
    void advanceTo(cvclock::Nanos until);
    void advanceBy(cvclock::Nanos delta) { advanceTo(now() + delta); }
    // Runs what is due now: clock events at the current time, queued DPCs, ready threads, until all is quiet.
    void runUntilIdle();

    // --- inspection and fault knobs ---
    RuleChecker& rules() { return rules_; }
    TaggedPool& pool() { return *pool_; }
    // The input a host wires a board's interrupt line to. Created on first use.
    InterruptLine& interruptLine(ULONG vector);
    std::size_t liveSystemThreads();
    // The registry store the Zw registry calls work on (not owned).
    void attachRegistry(cvreg::Registry* registry) { registry_ = registry; }
    cvreg::Registry* registry() { return registry_; }
    // Devices, drivers, names, device memory and DMA.
    IoManager& io() { return *io_; }
    // What ExSetTimerResolution records (100 ns units; the kernel's default is 15.625 ms).
    std::atomic<ULONG>& timerResolution() { return timerResolution_; }

    // --- the kernel's own parts, for the kernel calls ---
    Scheduler& scheduler() { return *scheduler_; }
    DpcQueue& dpcs() { return *dpcs_; }
    Timers& timers() { return *timers_; }
    HandleTable& handles() { return *handles_; }
    ThreadState& currentThread();
    // The calling thread's level dropped to `to`: pending interrupts above it run, and below DISPATCH_LEVEL
    // queued DPCs run (virtual time; in real time the clock's thread runs them).
    void levelLowered(KIRQL to);
    // An interrupt line waits for the level to drop (checked cheaply at every lowering).
    void notePendingInterrupt() { interruptPending_ = true; }
    // Virtual time: drains DPCs and runs ready threads when the calling thread is below DISPATCH_LEVEL.
    void schedulingPoint();
    // Virtual time: fires the earliest event due by `until`, then a scheduling point. False when none is due.
    bool fireNextEvent(cvclock::Nanos until);
    // Frees pool memory for a kernel call after checking that it holds no live kernel object.
    void checkFreedRange(const void* begin, std::size_t size);

private:
    friend class KernelScope;

    const KernelOptions options_;
    RuleChecker rules_;
    std::unique_ptr<cvclock::Clock> clock_;
    cvclock::VirtualClock* virtualClock_;
    std::unique_ptr<TaggedPool> pool_;
    std::unique_ptr<Scheduler> scheduler_;
    std::unique_ptr<DpcQueue> dpcs_;
    std::unique_ptr<Timers> timers_;
    std::unique_ptr<HandleTable> handles_;
    std::unique_ptr<IoManager> io_;
    std::mutex linesMutex_;
    std::map<ULONG, std::unique_ptr<InterruptLine>> lines_;
    std::atomic<bool> interruptPending_{false};
    cvreg::Registry* registry_ = nullptr;
    std::atomic<ULONG> timerResolution_{156250};
};

// Installs a kernel as the current one for the scope's lifetime (one at a time per process).
class KernelScope {
public:
    explicit KernelScope(Kernel& kernel);
    ~KernelScope();
    KernelScope(const KernelScope&) = delete;
    KernelScope& operator=(const KernelScope&) = delete;

private:
    Kernel* previous_;
};

}  // namespace cvkernel
