/*
 * Runs waits on dispatcher objects and the life of system threads, either in real time or in
 * virtual time. In real time each blocked thread sleeps on its own condition variable. In virtual
 * time only the holder of a baton runs: system threads pass it with switchTo and yieldBlocked,
 * while the thread without a resumer drives the clock until its own wait ends. Pending waits sit
 * in waiters_ as stack objects, and satisfyWaitersLocked or timeoutFired complete them and hand
 * the thread to makeReadyLocked. Every shared list is changed under lock(). Finished, unreferenced
 * records are reaped from threads_, and their OS threads are joined after the lock is released.
 */
#include "driver/platform/scheduler.h"

#include "driver/platform/kernel.h"
#include "driver/platform/object_state.h"
#include "driver/platform/time_base.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

namespace cvkernel {

// Lives on the waiting thread's stack for the length of one wait() call and is listed in waiters_
// while pending. Whoever ends the wait sets done and status under the lock. A timeoutEvent of 0
// means no clock event is outstanding.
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

namespace {

// Starts at 1, so the zero serial in an empty ThreadSlot never matches a live scheduler.
std::atomic<std::uint64_t> nextSchedulerSerial{1};

// Which kernel the calling thread's record belongs to; a record of an earlier kernel never matches.
struct ThreadSlot {
    std::uint64_t serial = 0;
    ThreadState* state = nullptr;
};
thread_local ThreadSlot tlsThread;

const char* RunName(ThreadState::Run run) {
    switch (run) {
    case ThreadState::Run::Ready: return "ready";
    case ThreadState::Run::Running: return "running";
    case ThreadState::Run::Waiting: return "waiting";
    case ThreadState::Run::Terminated: return "ended";
    }
    return "?";
}

}  // namespace

// The thread's dispatcher header starts unsignalled. KernelData points back to this record so
// fromObject can find it; finishThread later signals the header.
ThreadState::ThreadState(std::uint64_t threadId, bool isSystem) : id(threadId), system(isSystem) {
    InitializeHeader(&object.Header, ThreadObject, 0);
    object.KernelData = this;
}

// A null timeout waits forever and zero only polls. A negative value is relative to now, with the
// minimum clamped because it cannot be negated. A positive value is an absolute system time.
Deadline Deadline::fromTimeout(const LARGE_INTEGER* timeout, cvclock::Nanos now) {
    if (timeout == nullptr) return {Kind::Infinite, 0};
    const LONGLONG value = timeout->QuadPart;
    if (value == 0) return {Kind::Poll, 0};
    if (value < 0) {
        const ULONGLONG units = value == std::numeric_limits<LONGLONG>::min()
                                    ? static_cast<ULONGLONG>(std::numeric_limits<LONGLONG>::max())
                                    : static_cast<ULONGLONG>(-value);
        return {Kind::At, ClockTimeAfter(now, units)};
    }
    const cvclock::Nanos at = ClockTimeOfSystemTime(value);
    // An absolute time that has passed already: the wait only polls.
    if (at <= now) return {Kind::Poll, 0};
    return {Kind::At, at};
}

Scheduler::Scheduler(Kernel& kernel)
    : kernel_(kernel), serial_(nextSchedulerSerial++), creator_(std::this_thread::get_id()) {
    // The creating thread gets a non-system record, which becomes root_.
    threads_.push_back(std::make_unique<ThreadState>(nextThreadId_++, false));
    root_ = threads_.back().get();
    tlsThread = {serial_, root_};
}

Scheduler::~Scheduler() {
    shutdown();
    // The creator's slot must not point into freed records.
    if (tlsThread.serial == serial_) tlsThread = {};
}

ThreadState& Scheduler::current() {
    // Fast path. A slot left by another scheduler, or not yet set on this OS thread, falls through
    // to adoption.
    if (tlsThread.serial == serial_) return *tlsThread.state;
    return adoptCallingThread();
}

ThreadState& Scheduler::adoptCallingThread() {
    const auto id = std::this_thread::get_id();
    ThreadState* state = nullptr;
    bool foreign = false;
    {
        auto guard = lock();
        // The creator maps back to root_ even after its slot was reset. Other threads keep one
        // record per OS thread id, so repeated adoption reuses it.
        if (id == creator_) {
            state = root_;
        } else if (auto it = adopted_.find(id); it != adopted_.end()) {
            state = it->second;
        } else {
            threads_.push_back(std::make_unique<ThreadState>(nextThreadId_++, false));
            state = threads_.back().get();
            adopted_.emplace(id, state);
            foreign = kernel_.isVirtual();
        }
    }
    // The report is made only after the lock is released.
    tlsThread = {serial_, state};
    if (foreign) {
        kernel_.rules().report(Rule::ForeignThread,
                               "a thread that is neither the kernel's creator nor a system thread called into a "
                               "virtual-time kernel");
    }
    return *state;
}

// --- waits ---

std::optional<NTSTATUS> Scheduler::trySatisfyLocked(ThreadState& thread, std::span<DISPATCHER_HEADER* const> objects,
                                                    WAIT_TYPE waitType) {
    // WaitAny takes the first signalled object in array order and consumes only that one. Example:
    // if objects[2] is the first ready, the result is STATUS_WAIT_0 + 2.
    if (waitType == WaitAny) {
        for (std::size_t i = 0; i < objects.size(); ++i) {
            if (SignalledFor(objects[i], thread)) {
                ConsumeSignal(objects[i], thread);
                return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
            }
        }
        return std::nullopt;
    }
    // WaitAll checks every object before consuming any, so a partly signalled set consumes
    // nothing. An empty set is never satisfied.
    if (objects.empty()) return std::nullopt;
    for (const auto* object : objects) {
        if (!SignalledFor(object, thread)) return std::nullopt;
    }
    for (auto* object : objects) ConsumeSignal(object, thread);
    return STATUS_WAIT_0;
}

void Scheduler::satisfyWaitersLocked() {
    // Waiters are tried in registration order, and each satisfied one is unlinked before its
    // thread is made ready.
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        Waiter* waiter = *it;
        if (auto status = trySatisfyLocked(*waiter->thread, waiter->objects, waiter->waitType)) {
            waiter->done = true;
            waiter->status = *status;
            it = waiters_.erase(it);
            makeReadyLocked(*waiter->thread);
        } else {
            ++it;
        }
    }
}

void Scheduler::makeReadyLocked(ThreadState& thread) {
    if (!kernel_.isVirtual()) {
        thread.wake.notify_all();
        return;
    }
    // The driving thread notices its own wait end; only handed-over threads queue for the baton.
    if (thread.system) {
        thread.run = ThreadState::Run::Ready;
        ready_.push_back(&thread);
    }
}

void Scheduler::timeoutFired(std::uint64_t waiterId) {
    auto guard = lock();
    const auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](Waiter* w) { return w->id == waiterId; });
    // The wait may already have been satisfied and removed, in which case the late timeout does
    // nothing.
    if (it == waiters_.end()) return;
    Waiter* waiter = *it;
    waiters_.erase(it);
    // Zeroing the event id stops Unregister from cancelling an event that has already fired.
    waiter->timeoutEvent = 0;
    waiter->done = true;
    waiter->status = STATUS_TIMEOUT;
    makeReadyLocked(*waiter->thread);
}

bool Scheduler::waitedOnInRange(const void* begin, std::size_t size) {
    const auto* first = static_cast<const char*>(begin);
    auto guard = lock();
    for (const Waiter* waiter : waiters_) {
        for (const auto* object : waiter->objects) {
            const auto* at = reinterpret_cast<const char*>(object);
            // The range is half-open, from begin up to but not including begin + size. The check
            // is by object address only.
            if (at >= first && at < first + size) return true;
        }
    }
    return false;
}

NTSTATUS Scheduler::wait(ThreadState& self, std::span<DISPATCHER_HEADER* const> objects, WAIT_TYPE waitType,
                         Deadline deadline) {
    auto guard = lock();
    // An already signalled set returns without registering anything, and a poll that finds nothing
    // ready returns STATUS_TIMEOUT.
    if (auto status = trySatisfyLocked(self, objects, waitType)) return *status;
    if (deadline.kind == Deadline::Kind::Poll) return STATUS_TIMEOUT;

    Waiter waiter{nextWaiterId_++, &self, objects, waitType, deadline};
    waiters_.push_back(&waiter);
    self.waiter = &waiter;
    self.run = ThreadState::Run::Waiting;
    if (deadline.kind == Deadline::Kind::At) {
        waiter.timeoutEvent =
            kernel_.clock().schedule(deadline.at, [this, id = waiter.id] { timeoutFired(id); });
    }
    // However the wait ends (also when the kernel ends the thread), it leaves no trace behind.
    struct Unregister {
        Scheduler& scheduler;
        std::unique_lock<std::mutex>& guard;
        Waiter& waiter;
        // Runs on every exit from wait, including a ThreadExit thrown for a killed thread. It
        // retakes the lock if needed, unlinks the waiter, cancels any pending timeout and marks
        // the thread running again.
        ~Unregister() {
            if (!guard.owns_lock()) guard.lock();
            scheduler.waiters_.remove(&waiter);
            if (waiter.timeoutEvent != 0) scheduler.kernel_.clock().cancel(waiter.timeoutEvent);
            waiter.thread->waiter = nullptr;
            waiter.thread->run = ThreadState::Run::Running;
        }
    } unregister{*this, guard, waiter};

    if (!kernel_.isVirtual()) {
        // The predicate also ends the sleep when shutdown sets killRequested.
        self.wake.wait(guard, [&] { return waiter.done || self.killRequested; });
    } else if (self.resumer != nullptr) {
        // A system thread that was handed the baton gives it back to its resumer and sleeps until
        // it is switched to again.
        guard.unlock();
        yieldBlocked(self);
        guard.lock();
    } else {
        // No resumer means this thread drives virtual time itself until its wait ends.
        return driveUntilDone(self, waiter, guard);
    }
    // Throwing unwinds the thread's routine up to threadMain, which catches ThreadExit.
    if (self.killRequested) throw ThreadExit{STATUS_SUCCESS};
    return waiter.status;
}

// Each round first calls schedulingPoint with the lock released, then fires the next due clock
// event. A deadlock is reported either when no event is pending at all or when a wait without
// timeout would need an event more than deadlockHorizon past the moment driving began.
NTSTATUS Scheduler::driveUntilDone(ThreadState& self, Waiter& waiter, std::unique_lock<std::mutex>& guard) {
    const cvclock::Nanos started = kernel_.now();
    cvclock::VirtualClock& clock = *kernel_.virtualClock();
    while (!waiter.done) {
        guard.unlock();
        kernel_.schedulingPoint();
        guard.lock();
        if (waiter.done) break;
        const auto next = clock.nextDue();
        const bool pastHorizon = next && waiter.deadline.kind == Deadline::Kind::Infinite &&
                                 *next - started > kernel_.options().deadlockHorizon;
        if (!next || pastHorizon) {
            std::string detail = "thread " + std::to_string(self.id) + " waits on " +
                                 std::to_string(waiter.objects.size()) + " object(s) ";
            detail += pastHorizon ? "without timeout and is still waiting after the deadlock horizon"
                                  : "and nothing is ready to run and no clock event is pending";
            // describeThreads takes the lock itself, so it must be released first.
            guard.unlock();
            detail += "; threads: " + describeThreads();
            kernel_.rules().report(Rule::Deadlock, detail);
            guard.lock();
            return STATUS_POSSIBLE_DEADLOCK;
        }
        guard.unlock();
        kernel_.fireNextEvent(*next);
        guard.lock();
    }
    return waiter.status;
}

// --- the baton ---

void Scheduler::switchTo(ThreadState& self, ThreadState& next) {
    // Records self as the thread to wake when next blocks or ends, then releases next's baton and
    // sleeps on its own.
    next.resumer = &self;
    next.baton.release();
    self.baton.acquire();
}

void Scheduler::yieldBlocked(ThreadState& self) {
    // Clearing resumer before releasing means a later wait does not hand the baton back to a stale
    // thread.
    ThreadState* back = self.resumer;
    self.resumer = nullptr;
    back->baton.release();
    self.baton.acquire();
}

void Scheduler::runReady() {
    ThreadState& self = current();
    // Ready threads run one at a time in FIFO order. Each switchTo returns when that thread blocks
    // or finishes, and the loop ends once ready_ is empty.
    for (;;) {
        ThreadState* next = nullptr;
        {
            auto guard = lock();
            if (ready_.empty()) return;
            next = ready_.front();
            ready_.pop_front();
            next->run = ThreadState::Run::Running;
        }
        switchTo(self, *next);
    }
}

bool Scheduler::anyReady() {
    auto guard = lock();
    return !ready_.empty();
}

// --- thread lifetime ---

ThreadState& Scheduler::createSystemThread(PKSTART_ROUTINE routine, PVOID context) {
    // Reaped records are joined and destroyed only after the lock is released. The OS thread also
    // starts outside the lock, so threadMain can take it.
    std::list<std::unique_ptr<ThreadState>> reaped;
    ThreadState* thread = nullptr;
    {
        auto guard = lock();
        reapLocked(reaped);
        threads_.push_back(std::make_unique<ThreadState>(nextThreadId_++, true));
        thread = threads_.back().get();
        thread->startRoutine = routine;
        thread->startContext = context;
        // The creator's reference; PsCreateSystemThread hands it to the thread's handle.
        thread->references = 1;
        if (kernel_.isVirtual()) {
            thread->run = ThreadState::Run::Ready;
            ready_.push_back(thread);
        }
    }
    joinAll(reaped);
    thread->os = std::thread([this, thread] { threadMain(*thread); });
    return *thread;
}

void Scheduler::threadMain(ThreadState& thread) {
    tlsThread = {serial_, &thread};
    kernel_.adoptAsOwnThread();
    // In virtual time the new thread waits for the baton, so its routine starts only when runReady
    // or shutdown switches to it.
    if (kernel_.isVirtual()) thread.baton.acquire();
    NTSTATUS status = STATUS_SUCCESS;
    // A thread killed before it ever ran skips its routine and exits with STATUS_SUCCESS.
    if (!thread.killRequested) {
        try {
            thread.startRoutine(thread.startContext);
        } catch (const ThreadExit& exit) {
            status = exit.status;
        }
    }
    thread.exitStatus = status;
    finishThread(thread);
}

void Scheduler::finishThread(ThreadState& thread) {
    // Held mutexes and a changed IRQL are checked only on a normal end, not when shutdown killed
    // the thread.
    if (!thread.killRequested) {
        if (thread.mutexesHeld > 0) {
            kernel_.rules().report(Rule::MutexHeldAtExit, "system thread " + std::to_string(thread.id) +
                                                               " ended owning " +
                                                               std::to_string(thread.mutexesHeld) + " mutex(es)");
        }
        if (thread.irql != PASSIVE_LEVEL) {
            kernel_.rules().report(Rule::RoutineChangedIrql, "system thread " + std::to_string(thread.id) +
                                                                 " ended at level " +
                                                                 std::to_string(thread.irql));
        }
    }
    ThreadState* back = nullptr;
    {
        auto guard = lock();
        thread.run = ThreadState::Run::Terminated;
        // Signalling the thread object completes any wait on the thread itself in the same locked
        // step.
        thread.object.Header.SignalState = 1;
        satisfyWaitersLocked();
        back = thread.resumer;
        thread.resumer = nullptr;
    }
    // Handing the baton back is the last thing the thread does with its record.
    if (back != nullptr) back->baton.release();
}

void Scheduler::joinAll(std::list<std::unique_ptr<ThreadState>>& reaped) {
    for (auto& old : reaped) {
        if (old->os.joinable()) old->os.join();
    }
}

// Only system threads that have terminated and hold no references are moved out. splice transfers
// ownership into reaped without destroying the record while it is still locked.
void Scheduler::reapLocked(std::list<std::unique_ptr<ThreadState>>& reaped) {
    for (auto it = threads_.begin(); it != threads_.end();) {
        ThreadState& thread = **it;
        if (thread.system && thread.run == ThreadState::Run::Terminated && thread.references == 0) {
            reaped.splice(reaped.end(), threads_, it++);
        } else {
            ++it;
        }
    }
}

void Scheduler::reference(ThreadState& thread) {
    auto guard = lock();
    ++thread.references;
}

void Scheduler::dereference(ThreadState& thread) {
    std::list<std::unique_ptr<ThreadState>> reaped;
    {
        auto guard = lock();
        --thread.references;
        reapLocked(reaped);
    }
    joinAll(reaped);
}

ThreadState* Scheduler::fromObject(PVOID object) {
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    // An uninitialized header or one of another type gives nullptr instead of a record.
    if (!IsInitialized(header) || header->Type != ThreadObject) return nullptr;
    return static_cast<ThreadState*>(static_cast<KTHREAD*>(object)->KernelData);
}

std::size_t Scheduler::liveSystemThreads() {
    auto guard = lock();
    return static_cast<std::size_t>(std::count_if(threads_.begin(), threads_.end(), [](const auto& thread) {
        return thread->system && thread->run != ThreadState::Run::Terminated;
    }));
}

std::string Scheduler::describeThreads() {
    auto guard = lock();
    std::string text;
    for (const auto& thread : threads_) {
        if (!thread->system || thread->run == ThreadState::Run::Terminated) continue;
        if (!text.empty()) text += ", ";
        text += std::to_string(thread->id) + " " + RunName(thread->run);
    }
    // Lists live system threads as id and state, for example "4 waiting, 5 ready".
    return text.empty() ? "no system threads" : text;
}

void Scheduler::shutdown() {
    // Each round marks one live system thread for killing and drops it from ready_. In real time
    // it is woken so its wait throws; in virtual time it is switched to and runs until it ends.
    // The loop repeats until no unkilled system thread is left.
    for (;;) {
        ThreadState* victim = nullptr;
        {
            auto guard = lock();
            for (const auto& thread : threads_) {
                if (thread->system && thread->run != ThreadState::Run::Terminated && !thread->killRequested) {
                    victim = thread.get();
                    break;
                }
            }
            if (victim == nullptr) break;
            victim->killRequested = true;
            std::erase(ready_, victim);
            if (!kernel_.isVirtual()) victim->wake.notify_all();
        }
        // In virtual time every other thread sleeps on its baton: hand it over so it can leave.
        if (kernel_.isVirtual()) switchTo(current(), *victim);
    }
    // Every system thread has left its routine; the records stay until the scheduler goes (handles may still
    // name them).
    std::vector<ThreadState*> ended;
    {
        auto guard = lock();
        // Only records that started an OS thread are joinable. The root and adopted records never
        // are.
        for (auto& thread : threads_) {
            if (thread->os.joinable()) ended.push_back(thread.get());
        }
    }
    for (ThreadState* thread : ended) thread->os.join();
}

}  // namespace cvkernel
