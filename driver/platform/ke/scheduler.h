// Threads, waits and the run baton of the emulated processor.
//
// Virtual time (tests)
// --------------------
// Exactly one emulated thread runs at a time: it holds the run baton. The thread that created the kernel (the
// test thread) holds it while it runs test code; every system thread is a real std::thread that runs only while
// it holds the baton and otherwise sleeps on its own semaphore.
//
// * Handing over: at a scheduling point the baton holder runs every ready thread, one after the other, in the
//   order they became ready (a thread becomes ready when it is created, when an object it waits for is
//   signalled, or when its timeout is reached). Running a thread means giving it the baton and sleeping until
//   it gives the baton back, which it does when it blocks in a wait or ends. The holder then goes on where it
//   was. Only a holder below DISPATCH_LEVEL hands over: a processor at DISPATCH_LEVEL does not switch threads.
// * Scheduling points: a wait or delay by the baton holder, the end of each clock event during an advance, the
//   end of an advance, thread creation, and a zero delay (ZwYieldExecution).
// * Clock events (board interrupts, timer expiry, wait timeouts) run on the thread that advances the clock, on
//   top of whatever it was doing, like an interrupt on the one processor. After each event DPCs are drained and
//   ready threads run, if that thread is below DISPATCH_LEVEL.
// * Waiting: a system thread that must wait gives the baton back to the thread that handed it over. The test
//   thread (any thread that was not handed the baton) cannot give it to anyone: it drives time instead. It runs
//   ready threads, and while its wait is unsatisfied fires the next clock event (time jumps to it) and repeats.
//   A timeout is itself a clock event, so time never passes a waiter's deadline and a "wait 500 ms" inside
//   driver code called by a test takes no real time and fires everything due on the way.
// * Deadlock: when the driving thread's wait is unsatisfied, nothing is ready and no clock event is pending,
//   nothing can ever satisfy it; a wait without timeout that is still unsatisfied after the deadlock horizon of
//   virtual time (a periodic timer can keep events coming forever) counts the same. Both are reported as the
//   Deadlock rule and the wait returns STATUS_POSSIBLE_DEADLOCK in capture mode.
// * Busy-waits make progress: KeStallExecutionProcessor advances virtual time; reading the tick count or the
//   performance counter at DISPATCH_LEVEL or above advances it by a small quantum.
// Everything is ordered by the clock (time, then order scheduled) and by the ready queue, so the same inputs
// give the same sequence of events on every run.
//
// Real time (the machine)
// -----------------------
// Threads run freely on real threads; a waiter sleeps on its own condition variable under the dispatcher lock
// and timeouts are events of the real clock. Any thread may call into the kernel; it is known to the kernel
// from its first call on.
#pragma once

#include "driver/platform/ke/dispatcher.h"
#include "driver/platform/ke/thread.h"
#include "os/clock/clock.h"
#include "os/realtime/inheriting_mutex.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>

namespace cvkernel {

class Kernel;
struct Waiter;

// Thrown inside a system thread by PsTerminateSystemThread and when the kernel ends a thread at shutdown;
// caught by the thread's entry wrapper.
struct ThreadExit {
    NTSTATUS status;
};

// The kernel's record of one emulated thread.
struct ThreadState {
    enum class Run { Ready, Running, Waiting, Terminated };

    ThreadState(std::uint64_t id, bool system);

    const std::uint64_t id;
    const bool system;
    KIRQL irql = PASSIVE_LEVEL;
    KTHREAD object{};
    KPRIORITY priority = NORMAL_SYSTEM_THREAD_PRIORITY;
    Run run = Run::Running;
    Waiter* waiter = nullptr;
    std::atomic<bool> killRequested{false};
    LONG mutexesHeld = 0;
    // Handles and object references; the record is reaped when the thread has ended and this is 0.
    int references = 0;
    NTSTATUS exitStatus = STATUS_SUCCESS;

    // Virtual time: the baton and the thread that handed it over (null while not running on a hand-over).
    std::binary_semaphore baton{0};
    ThreadState* resumer = nullptr;
    // Real time: wakes this thread's wait.
    std::condition_variable_any wake;

    PKSTART_ROUTINE startRoutine = nullptr;
    PVOID startContext = nullptr;
    std::thread os;
};

// When a wait gives up.
struct Deadline {
    enum class Kind { Infinite, Poll, At };
    Kind kind = Kind::Infinite;
    cvclock::Nanos at = 0;

    // From a kernel timeout (null, zero, negative relative or positive absolute 100 ns units).
    static Deadline fromTimeout(const LARGE_INTEGER* timeout, cvclock::Nanos now);
};

// One thread's wait in progress; lives on the waiting thread's stack.
struct Waiter {
    std::uint64_t id;
    ThreadState* thread;
    std::span<DISPATCHER_HEADER* const> objects;
    WAIT_TYPE waitType;
    Deadline deadline;
    bool done = false;
    NTSTATUS status = STATUS_TIMEOUT;
    cvclock::EventId timeoutEvent = 0;
};

// The dispatcher lock is taken by the clock's real-time thread and by every other thread of the machine.
using DispatcherMutex = cvrealtime::InheritingMutex;

class Scheduler {
public:
    explicit Scheduler(Kernel& kernel);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The calling thread's record.
    ThreadState& current();

    // The dispatcher lock guards every dispatcher object's state and the wait lists.
    std::unique_lock<DispatcherMutex> lock() { return std::unique_lock(mutex_); }

    // Waits until the objects satisfy `waitType` or the deadline passes. Returns STATUS_WAIT_0 + index,
    // STATUS_TIMEOUT, or STATUS_POSSIBLE_DEADLOCK after reporting a deadlock. No objects: a pure delay.
    NTSTATUS wait(ThreadState& self, std::span<DISPATCHER_HEADER* const> objects, WAIT_TYPE waitType,
                  Deadline deadline);
    // After objects became signalled (caller holds the dispatcher lock): satisfies waiters in wait order.
    void satisfyWaitersLocked();
    // True when a waiter waits on an object inside [begin, begin + size).
    bool waitedOnInRange(const void* begin, std::size_t size);

    // Creates a system thread; it is ready and runs at the next scheduling point (virtual time).
    ThreadState& createSystemThread(PKSTART_ROUTINE routine, PVOID context);
    // Virtual time: runs ready threads until none is ready. Caller below DISPATCH_LEVEL.
    void runReady();
    bool anyReady();
    std::size_t liveSystemThreads();
    std::string describeThreads();

    // Thread object references (handles count as references).
    void reference(ThreadState& thread);
    void dereference(ThreadState& thread);
    static ThreadState* fromObject(PVOID object);

    // Ends every system thread that is still alive (they leave their waits), joins and frees all records.
    void shutdown();

private:
    std::optional<NTSTATUS> trySatisfyLocked(ThreadState& thread, std::span<DISPATCHER_HEADER* const> objects,
                                             WAIT_TYPE waitType);
    void makeReadyLocked(ThreadState& thread);
    void timeoutFired(std::uint64_t waiterId);
    NTSTATUS driveUntilDone(ThreadState& self, Waiter& waiter, std::unique_lock<DispatcherMutex>& lock);
    void switchTo(ThreadState& self, ThreadState& next);
    void yieldBlocked(ThreadState& self);
    void threadMain(ThreadState& thread);
    void finishThread(ThreadState& thread);
    ThreadState& adoptCallingThread();
    void reapLocked(std::list<std::unique_ptr<ThreadState>>& reaped);
    static void joinAll(std::list<std::unique_ptr<ThreadState>>& reaped);

    Kernel& kernel_;
    const std::uint64_t serial_;
    const std::thread::id creator_;
    DispatcherMutex mutex_;
    std::list<std::unique_ptr<ThreadState>> threads_;
    std::unordered_map<std::thread::id, ThreadState*> adopted_;
    ThreadState* root_ = nullptr;
    std::deque<ThreadState*> ready_;
    // In the order they began to wait; room kept, so a wait asks the heap for nothing.
    std::vector<Waiter*> waiters_;
    std::uint64_t nextThreadId_ = 1;
    std::uint64_t nextWaiterId_ = 1;
};

}  // namespace cvkernel
