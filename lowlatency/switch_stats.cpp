/*
 * Counts buffer switches one notification at a time and summarizes them. Count tracks skipped
 * blocks from sample positions and decides on the first call whether the driver's stamps share
 * CLOCK_MONOTONIC. It then measures either stamp-to-callback latency or the callback's run time.
 * Summary sorts the kept latencies for percentiles.
 */
#include "lowlatency/switch_stats.h"

#include <algorithm>
#include <ctime>

namespace cvasio {
namespace {

// A stamp further from this system's clock than this is not on it (a machine in virtual time counts from 0).
constexpr std::int64_t kSameClockWindow = 10'000'000'000;

}  // namespace

std::int64_t MonotonicNanos() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void SwitchCounter::Count(std::uint64_t position, std::uint64_t stamp, std::uint32_t frames, std::uint32_t rate,
                          std::int64_t began, std::int64_t returned) {
    ++switches_;
    if (lastPosition_ && frames > 0 && position > *lastPosition_ + frames) {
        // With the last position at 1024, 256 frames and a new position of 1792: 1792 > 1280, so
        // (768 / 256) - 1 = 2 blocks were missed.
        missed_ += (position - *lastPosition_) / frames - 1;
    }
    lastPosition_ = position;
    const auto signedStamp = static_cast<std::int64_t>(stamp);
    // Decided once: the stamp is positive, not after the callback began, and under ten seconds
    // before it.
    if (!sharedClock_) sharedClock_ = signedStamp > 0 && began >= signedStamp && began - signedStamp < kSameClockWindow;
    // One block's duration, e.g. 256 frames at 48000 Hz is 5,333,333 ns.
    const std::int64_t period = rate > 0 ? static_cast<std::int64_t>(frames) * 1'000'000'000 / rate : 0;
    if (*sharedClock_) {
        const std::int64_t latency = began - signedStamp;
        // Only the first kMaxSamples latencies are kept, but the maximum covers every
        // notification.
        if (latencies_.size() < kMaxSamples) latencies_.push_back(latency);
        maxLatency_ = std::max(maxLatency_, latency);
        if (period > 0 && returned > signedStamp + period) ++late_;
    } else if (period > 0 && returned - began > period) {
        ++late_;
    }
}

SwitchStats SwitchCounter::Summary() const {
    SwitchStats stats{switches_, missed_, late_, std::nullopt, {}};
    // With no notification yet, sharedClock_ is unset and the empty-latency branch below answers.
    if (sharedClock_ && !*sharedClock_) {
        stats.latencyNote = "the driver's time stamps are not on this system's clock (a machine in virtual time?): "
                            "no latency measured; a late callback is one that ran longer than a block";
        return stats;
    }
    if (latencies_.empty()) {
        stats.latencyNote = "no buffer switch yet";
        return stats;
    }
    std::vector<std::int64_t> sorted = latencies_;
    std::sort(sorted.begin(), sorted.end());
    // Index floor(q*n), capped at the last entry; with n=10, q=0.99 gives index 9, the maximum.
    const auto at = [&](double q) {
        return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
    };
    stats.latency = LatencySummary{at(0.50), at(0.99), maxLatency_};
    stats.latencyNote = "from the driver's time stamp of each block to the start of its callback";
    return stats;
}

}  // namespace cvasio
