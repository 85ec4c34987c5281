// Calls that must run on the panel's main thread: the core interface reports cards from its own thread, and
// everything that touches the card lists, the forms or the driver runs on the main thread. A call from another
// thread becomes a PendingCall, posted to the main form (WM_MAIN_THREAD_CALL); the form queues it and runs the
// queue in posting order, never nested. Records still queued when the queue is destroyed are freed, not run.
#pragma once

#include "tvcoreif/hardware_record.h"

#include <deque>
#include <functional>
#include <memory>
#include <thread>

namespace cvpanel {

inline constexpr std::uint32_t WM_MAIN_THREAD_CALL = 0x476;

struct PendingCall {
    void (*function)(void* target, tcif::HardwareRecord* record, void* data) = nullptr;
    void* target = nullptr;
    tcif::HardwareRecord* record = nullptr;
    void* data = nullptr;
};

class MainThreadCalls {
public:
    // `post` hands a call to the main thread's message queue (any thread may call it); the main thread then
    // gives it to OnMainThreadCall. The thread that constructs this is the main thread.
    explicit MainThreadCalls(std::function<void(PendingCall*)> post)
        : post_(std::move(post)), mainThread_(std::this_thread::get_id()) {}
    ~MainThreadCalls();

    // Runs the call at once on the main thread, else posts it.
    void RunOnMainThread(const PendingCall& call);
    // WM_MAIN_THREAD_CALL: takes the posted record over. A null record or one without a function is dropped.
    void OnMainThreadCall(PendingCall* call);

    bool OnMainThread() const { return std::this_thread::get_id() == mainThread_; }
    std::size_t Queued() const { return queue_.size(); }

private:
    std::function<void(PendingCall*)> post_;
    std::thread::id mainThread_;
    std::deque<std::unique_ptr<PendingCall>> queue_;
};

}  // namespace cvpanel
