// The machine's clock in real time: a dispatch thread fires each event when the monotonic clock reaches it.
#pragma once

#include "os/clock/event_queue.h"
#include "os/realtime/inheriting_mutex.h"
#include "os/realtime/realtime_thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace cvclock {

class RealClock final : public Clock {
public:
    RealClock();
    ~RealClock() override;
    RealClock(const RealClock&) = delete;
    RealClock& operator=(const RealClock&) = delete;

    Nanos now() const override;
    EventId schedule(Nanos at, Task fn) override;
    bool cancel(EventId id) override;
    bool isVirtual() const override { return false; }
    Nanos monotonicOrigin() const override;

    // Asks for real-time scheduling of the dispatch thread, on which the machine's interrupts, timers and DPCs
    // run; a refusal leaves it at normal priority and says why.
    cvrealtime::Outcome raiseDispatchThread(int priority);

private:
    void dispatchLoop(std::stop_token stop);

    const std::chrono::steady_clock::time_point start_;
    cvrealtime::InheritingMutex mutex_;  // scheduled into from any thread
    std::condition_variable_any wake_;
    EventQueue queue_;
    std::uint64_t generation_ = 0;
    std::jthread thread_;
};

}  // namespace cvclock
