/*
 * Keeps the per-kernel thread records and passes the run baton between them. Each OS thread finds
 * its record through a thread-local slot stamped with the scheduler's serial, so a slot left by
 * another kernel is ignored and an unknown caller is adopted on its first call. In virtual time
 * the baton holder releases each ready thread's binary semaphore in turn and sleeps on its own
 * until that thread blocks or ends and releases it back through resumer. System threads start with
 * one reference, signal their thread object when they end, and are reaped and joined once ended
 * with no references left. Shutdown marks each live system thread for killing and joins every OS
 * thread.
 */
#include "driver/platform/ke/scheduler.h"

#include "driver/platform/ke/kernel.h"
#include "driver/platform/ke/object_state.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace cvkernel {


namespace {

// Shared by every Scheduler in the process and starting at 1, so no scheduler has the serial 0 of
// an empty slot.
std::atomic<std::uint64_t> nextSchedulerSerial{1};

// Which kernel the calling thread's record belongs to; a record of an earlier kernel never matches.
struct ThreadSlot {
    std::uint64_t serial = 0;
    ThreadState* state = nullptr;
};
// There is one slot per OS thread, so a thread that calls into a second kernel overwrites the
// first kernel's stamp.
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

// The thread object starts non-signalled, and KernelData links it back to this record so that
// fromObject can find the record.
ThreadState::ThreadState(std::uint64_t threadId, bool isSystem) : id(threadId), system(isSystem) {
    InitializeHeader(&object.Header, ThreadObject, 0);
    object.KernelData = this;
}

Scheduler::Scheduler(Kernel& kernel)
    : kernel_(kernel), serial_(nextSchedulerSerial++), creator_(std::this_thread::get_id()) {
    // The creating thread gets the first record (id 1, not a system thread) and its slot is set at
    // once, so it does not go through adoption.
    threads_.push_back(std::make_unique<ThreadState>(nextThreadId_++, false));
    root_ = threads_.back().get();
    waiters_.reserve(256);
    tlsThread = {serial_, root_};
}

Scheduler::~Scheduler() {
    shutdown();
    // The creator's slot must not point into freed records.
    if (tlsThread.serial == serial_) tlsThread = {};
}

ThreadState& Scheduler::current() {
    // Lock-free fast path: the slot matches only if this scheduler set it.
    if (tlsThread.serial == serial_) return *tlsThread.state;
    return adoptCallingThread();
}

ThreadState& Scheduler::adoptCallingThread() {
    const auto id = std::this_thread::get_id();
    ThreadState* state = nullptr;
    bool foreign = false;
    {
        auto guard = lock();
        // The creator lands here when another scheduler overwrote its slot, and it maps back to
        // the root record.
        if (id == creator_) {
            state = root_;
        } else if (auto it = adopted_.find(id); it != adopted_.end()) {
            state = it->second;
        } else {
            threads_.push_back(std::make_unique<ThreadState>(nextThreadId_++, false));
            state = threads_.back().get();
            adopted_.emplace(id, state);
            // Only a virtual-time kernel treats a newcomer as foreign; in real time any thread may
            // call in.
            foreign = kernel_.isVirtual();
        }
    }
    tlsThread = {serial_, state};
    // The record is kept even when the report is captured, so the foreign thread still gets a
    // usable record.
    if (foreign) {
        kernel_.rules().report(Rule::ForeignThread,
                               "a thread that is neither the kernel's creator nor a system thread called into a "
                               "virtual-time kernel");
    }
    return *state;
}

// --- the baton ---

void Scheduler::switchTo(ThreadState& self, ThreadState& next) {
    // Order matters: resumer is set before next is released so that, when next blocks or ends, it
    // knows whose baton to release. Self then sleeps until that happens.
    next.resumer = &self;
    next.baton.release();
    self.baton.acquire();
}

void Scheduler::yieldBlocked(ThreadState& self) {
    // Requires a thread that was handed the baton: it releases the hander's baton and sleeps until
    // it is handed the baton again.
    ThreadState* back = self.resumer;
    self.resumer = nullptr;
    back->baton.release();
    self.baton.acquire();
}

void Scheduler::runReady() {
    ThreadState& self = current();
    for (;;) {
        ThreadState* next = nullptr;
        {
            auto guard = lock();
            // The queue is re-read after each hand-over, because the thread that ran may have made
            // others ready; the loop ends only when the queue is empty.
            if (ready_.empty()) return;
            next = ready_.front();
            ready_.pop_front();
            // The thread is marked running under the lock, so no path sees it as ready after it
            // has left the queue.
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
    // Records reaped under the lock are joined and freed only after the lock is released, because
    // joining can block.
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
        // In real time the new OS thread runs at once; in virtual time it joins the ready queue
        // and waits for the baton.
        if (kernel_.isVirtual()) {
            thread->run = ThreadState::Run::Ready;
            ready_.push_back(thread);
        }
    }
    joinAll(reaped);
    // The OS thread is started after the lock is released; in virtual time it first blocks on its
    // baton.
    thread->os = std::thread([this, thread] { threadMain(*thread); });
    return *thread;
}

void Scheduler::threadMain(ThreadState& thread) {
    // The slot is set first, so that current() resolves to this record without adoption.
    tlsThread = {serial_, &thread};
    kernel_.adoptAsOwnThread();
    if (kernel_.isVirtual()) thread.baton.acquire();
    NTSTATUS status = STATUS_SUCCESS;
    // A thread that shutdown killed before it first ran skips its routine and just ends.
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
    // A killed thread is exempt from the mutex and level checks, since it left its routine partway
    // through.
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
        // Signalling the thread object satisfies its waiters, and ConsumeSignal never resets it,
        // so it stays signalled.
        thread.object.Header.SignalState = 1;
        satisfyWaitersLocked();
        // resumer is read under the lock, because once the baton is released this record may be
        // reaped by another thread.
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

// Moves matching records into the caller's list by splice without freeing them. Only ended system
// threads with no references qualify, so the root and adopted records stay for the scheduler's
// life.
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
        // For example, an ended system thread at 1 reference drops to 0 here and is reaped and
        // joined by this same call.
        reapLocked(reaped);
    }
    joinAll(reaped);
}

ThreadState* Scheduler::fromObject(PVOID object) {
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    // A pointer without the signature and the ThreadObject type yields null, so device objects
    // never reach KernelData.
    if (!IsInitialized(header) || header->Type != ThreadObject) return nullptr;
    return static_cast<ThreadState*>(static_cast<KTHREAD*>(object)->KernelData);
}

std::size_t Scheduler::liveSystemThreads() {
    auto guard = lock();
    // Ended records that are still held by references stay in threads_ but are not counted.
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
    // Lists each live system thread as its id and run state, for example "2 ready, 3 waiting".
    return text.empty() ? "no system threads" : text;
}

void Scheduler::shutdown() {
    for (;;) {
        ThreadState* victim = nullptr;
        {
            auto guard = lock();
            for (const auto& thread : threads_) {
                // Each pass marks one live thread that is not yet marked; marking it before the
                // hand-over makes the loop end even while that thread is still leaving.
                if (thread->system && thread->run != ThreadState::Run::Terminated && !thread->killRequested) {
                    victim = thread.get();
                    break;
                }
            }
            if (victim == nullptr) break;
            victim->killRequested = true;
            // The victim is taken out of the ready queue, so runReady cannot hand it the baton a
            // second time.
            std::erase(ready_, victim);
            // In real time the victim is woken from its condition-variable wait so that it can
            // leave.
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
        for (auto& thread : threads_) {
            // Root and adopted records have no OS thread and are not joinable, so only system
            // threads are collected; they are joined outside the lock.
            if (thread->os.joinable()) ended.push_back(thread.get());
        }
    }
    for (ThreadState* thread : ended) thread->os.join();
}

}  // namespace cvkernel
