/*
 * Moves idle audio one chunk at a time at the sample clock. Tick times come from `base_` plus
 * `ticksSinceBase_` chunks, so a late timer never shifts later ticks. `Update` restarts the timing
 * when the rate or chunk changes. `OnTick` moves every chunk passed since the last tick, up to 64,
 * and reschedules while `IdleWanted` holds. `Stop` moves the part of the chunk under way and
 * cancels the pending event.
 */
#include "board/clock/idle_ticker.h"

#include "board/sample_clock.h"

#include <algorithm>

namespace cvboard {
namespace {

// Chunks a late timer still moves when it catches up; older ones pass unmoved.
constexpr std::uint64_t kMaxIdleCatchUp = 64;

}  // namespace

void IdleTicker::Update(bool wanted, const ClockRate& rate, std::uint32_t chunkFrames) {
    if (!wanted || !rate.Running() || chunkFrames == 0) {
        Stop();
        return;
    }
    // Returning here keeps `base_` and the count, so repeated calls with the same state add no
    // drift.
    if (active_ && rate == rate_ && chunkFrames == chunkFrames_) return;
    Stop();
    active_ = true;
    rate_ = rate;
    chunkFrames_ = chunkFrames;
    base_ = services_.Now();
    ticksSinceBase_ = 0;
    ScheduleNext();
}

void IdleTicker::Stop() {
    if (active_) {
        // The chunk under way ends here: its frames passed at the rate it ran at.
        std::uint64_t frames = std::min(FramesSinceTick(), kMaxIdleCatchUp * chunkFrames_);
        // Splits the leftover into chunk-sized moves: 600 frames with chunks of 256 move as 256,
        // 256 and 88.
        while (frames > 0) {
            const auto part = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, chunkFrames_));
            services_.MoveIdleAudio(part);
            frames -= part;
        }
    }
    active_ = false;
    if (event_ != 0) services_.Cancel(event_);
    event_ = 0;
}

std::uint64_t IdleTicker::FramesSinceTick() const {
    if (!active_) return 0;
    const std::uint64_t passed = FramesElapsed(services_.Now() - base_, rate_);
    const std::uint64_t ticked = ticksSinceBase_ * chunkFrames_;
    return passed > ticked ? passed - ticked : 0;
}

void IdleTicker::ScheduleNext() {
    const cvclock::Nanos at = base_ + FramesToNanos((ticksSinceBase_ + 1) * chunkFrames_, rate_);
    event_ = services_.ScheduleAt(at, [this] { OnTick(); });
}

void IdleTicker::OnTick() {
    event_ = 0;
    const std::uint64_t passed = FramesElapsed(services_.Now() - base_, rate_) / chunkFrames_;
    // At least one tick is always reached. With `ticksSinceBase_` at 2, 1000 frames elapsed and
    // chunks of 256, `passed` is 3 and one chunk moves.
    const std::uint64_t reached = std::max(ticksSinceBase_ + 1, passed);
    const std::uint64_t moved = std::min(reached - ticksSinceBase_, kMaxIdleCatchUp);
    ticksSinceBase_ = reached;
    for (std::uint64_t i = 0; i < moved; ++i) {
        services_.MoveIdleAudio(chunkFrames_);
        ++chunks_;
    }
    // Keeps the beat while someone still listens.
    if (services_.IdleWanted()) {
        ScheduleNext();
    } else {
        // Stops without `Stop`, so no partial chunk moves, and `event_` is already 0.
        active_ = false;
    }
}

}  // namespace cvboard
