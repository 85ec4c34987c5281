/*
 * Asks the system for SCHED_FIFO at a priority clamped into the policy's range, so 120 becomes the
 * maximum. On refusal it returns false with one message naming the priority tried and the system's
 * reason.
 */
#include "lowlatency/realtime_thread.h"

#include <sched.h>

#include <algorithm>
#include <cstring>

namespace cvasio {

Scheduling RequestRealtime(pthread_t thread, int priority) {
    sched_param param{};
    param.sched_priority =
        std::clamp(priority, ::sched_get_priority_min(SCHED_FIFO), ::sched_get_priority_max(SCHED_FIFO));
    // The error number is returned rather than set in errno, which is why strerror takes
    // `refused`.
    const int refused = ::pthread_setschedparam(thread, SCHED_FIFO, &param);
    if (refused == 0) return {true, {}};
    return {false, "real-time scheduling (SCHED_FIFO, priority " + std::to_string(param.sched_priority) +
                       ") refused: " + std::strerror(refused) +
                       "; the buffer-switch thread runs with normal scheduling"};
}

}  // namespace cvasio
