// What the buffer-switch thread counts: switches, the ones missed (a notification whose sample position skips
// a block, or a callback that returned after the next block was due) and the notification latency, the time
// from the driver's time stamp of the block to the start of the callback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cvasio {

struct LatencySummary {
    std::int64_t p50 = 0, p99 = 0, max = 0;  // nanoseconds
};

struct SwitchStats {
    std::uint64_t switches = 0;
    std::uint64_t missed = 0;        // blocks skipped by the sample position
    std::uint64_t late = 0;          // callbacks that returned after the next block was due
    std::optional<LatencySummary> latency;  // nullopt when the time stamps are not on this system's clock
    std::string latencyNote;         // what was measured, or why nothing was
};

// Fed by the switch thread, one notification at a time; not thread-safe (the driver client locks around it).
class SwitchCounter {
public:
    // `stamp` is the block's time stamp, `arrived` and `returned` the monotonic times (ns) at which the
    // callback began and returned.
    void Count(std::uint64_t position, std::uint64_t stamp, std::uint32_t frames, std::uint32_t rate,
               std::int64_t began, std::int64_t returned);
    SwitchStats Summary() const;

private:
    static constexpr std::size_t kMaxSamples = std::size_t{1} << 20;
    std::uint64_t switches_ = 0, missed_ = 0, late_ = 0;
    std::optional<std::uint64_t> lastPosition_;
    std::optional<bool> sharedClock_;  // decided by the first notification
    std::vector<std::int64_t> latencies_;
    std::int64_t maxLatency_ = 0;
};

// CLOCK_MONOTONIC in nanoseconds: the clock the driver's time stamps count on when the machine runs in real time.
std::int64_t MonotonicNanos();

}  // namespace cvasio
