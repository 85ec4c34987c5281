// The buffer-switch thread's scheduling: real-time (SCHED_FIFO) where the system permits it, normal scheduling
// with one clear message where it does not.
#pragma once

#include <pthread.h>

#include <string>

namespace cvasio {

// The SCHED_FIFO priority the switch thread asks for: high, below the system's own highest.
inline constexpr int kSwitchThreadPriority = 80;

struct Scheduling {
    bool realtime = false;
    // Empty when real-time scheduling was granted; else the one message that says it was not, and why.
    std::string message;
};

// Asks SCHED_FIFO at `priority` (clamped to the policy's range) for `thread`; on refusal leaves it as it is.
Scheduling RequestRealtime(pthread_t thread, int priority = kSwitchThreadPriority);

}  // namespace cvasio
