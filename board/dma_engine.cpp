/*
 * Runs the engine's timing on `DmaState` through three events: spin-up, start interrupt and block
 * boundary. `ProgramBuffer` or `Enable` begins spin-up. `OnSpunUp` schedules the start if enabled,
 * and `OnStartInterrupt` sets `base` and schedules blocks. Each boundary time comes from `base`
 * plus whole halves, so rounding and late timers never add up; `SetClock` rebases at the last
 * boundary.
 */
#include "board/dma_engine.h"

#include "board/sample_clock.h"

#include <algorithm>

namespace cvboard {

DmaEngine::DmaEngine(DmaState& state, BoardServices& services, bool neverSpinsUp)
    : state_(state), services_(services), neverSpinsUp_(neverSpinsUp) {}

void DmaEngine::ProgramBuffer(std::uint32_t busAddress) {
    state_.busAddress = busAddress;
    // `BeginSpinUp` returns once spun up or pending, so only the first write spins up.
    BeginSpinUp();
}

void DmaEngine::Enable(std::uint32_t blockSizeRegister) {
    if (state_.enabled) return;
    state_.enabled = true;
    // Bits outside `kBlockSizeMask` are dropped; 16 units give a 256-frame ring.
    state_.ringFrames = (blockSizeRegister & kBlockSizeMask) * kFramesPerBlockUnit;
    if (state_.spunUp) {
        ScheduleStart();
    } else {
        BeginSpinUp();  // the start follows the spin-up
    }
}

void DmaEngine::Disable() {
    if (!state_.enabled) return;
    // Must run before `running` clears, since `FramesSinceBoundary` reads `Moving()`.
    EndHalfUnderWay();
    state_.enabled = false;
    state_.running = false;
    CancelEvent(startEvent_);
    CancelEvent(blockEvent_);
    services_.ClearStatus(status::kStart | status::kBlock);
    services_.EngineChanged();
}

void DmaEngine::SetClock(const ClockRate& rate) {
    if (rate == state_.rate) return;
    const bool wasStopped = !state_.rate.Running();
    if (state_.running && blockEvent_ != 0) {
        state_.base += FramesToNanos(state_.halvesSinceBase * HalfFrames(), state_.rate);
        state_.halvesSinceBase = 0;
        CancelEvent(blockEvent_);
    }
    state_.rate = rate;
    if (!state_.running || !rate.Running()) return;
    // With no last boundary to keep, the half restarts from now.
    if (wasStopped) {
        state_.base = services_.Now();
        state_.halvesSinceBase = 0;
    }
    ScheduleNextBlock();
}

void DmaEngine::Reset() {
    EndHalfUnderWay();
    CancelEvent(spinUpEvent_);
    CancelEvent(startEvent_);
    CancelEvent(blockEvent_);
    const std::uint32_t sampleRate = state_.sampleRate;
    const ClockRate rate = state_.rate;
    state_ = DmaState{};
    state_.sampleRate = sampleRate;
    state_.rate = rate;
}

void DmaEngine::BeginSpinUp() {
    if (neverSpinsUp_ || state_.spunUp || state_.spinUpPending) return;
    state_.spinUpPending = true;
    spinUpEvent_ = services_.ScheduleAt(services_.Now() + kDmaSpinUpDelay, [this] { OnSpunUp(); });
}

void DmaEngine::OnSpunUp() {
    spinUpEvent_ = 0;
    state_.spinUpPending = false;
    state_.spunUp = true;
    state_.spunUpAt = services_.Now();
    if (state_.enabled && !state_.running) ScheduleStart();
}

void DmaEngine::ScheduleStart() {
    if (startEvent_ != 0) return;
    startEvent_ = services_.ScheduleAt(services_.Now() + kStartInterruptDelay, [this] { OnStartInterrupt(); });
}

void DmaEngine::OnStartInterrupt() {
    startEvent_ = 0;
    state_.running = true;
    // The engine begins in half 0; until its first block interrupt it reports the half before it.
    state_.half = 1;
    state_.base = services_.Now();
    state_.halvesSinceBase = 0;
    state_.halves = 0;
    state_.startedAt = state_.base;
    ++state_.startInterrupts;
    services_.RaiseStatus(status::kStart);
    services_.EngineChanged();
    ScheduleNextBlock();
}

void DmaEngine::ScheduleNextBlock() {
    const std::uint32_t half = HalfFrames();
    // An empty ring or stopped clock schedules nothing.
    if (half == 0 || !state_.rate.Running()) return;
    const cvclock::Nanos at = state_.base + FramesToNanos((state_.halvesSinceBase + 1) * half, state_.rate);
    blockEvent_ = services_.ScheduleAt(at, [this] { OnBlockBoundary(); });
}

void DmaEngine::OnBlockBoundary() {
    blockEvent_ = 0;
    const cvclock::Nanos now = services_.Now();
    // Where the engine is now, from elapsed time: a timer that fired late has passed more than one boundary,
    // and the engine reports the latest one instead of falling behind.
    const std::uint64_t passed = FramesElapsed(now - state_.base, state_.rate) / HalfFrames();
    const std::uint64_t reached = std::max(state_.halvesSinceBase + 1, passed);
    const std::uint64_t step = reached - state_.halvesSinceBase;
    // The audio of every half passed, in order, before the interrupt that reports the last of them.
    const std::uint64_t moved = std::min(step, kMaxAudioCatchUp);
    state_.audioHalvesDropped += step - moved;
    // The k-th half after the current one has parity `half ^ (k & 1)`. Only the last `moved` of
    // them carry audio.
    for (std::uint64_t k = step - moved + 1; k <= step; ++k) {
        services_.MoveAudio(state_.half ^ static_cast<std::uint32_t>(k & 1));
    }
    state_.halvesSinceBase = reached;
    state_.halves += step;
    state_.skippedHalves += step - 1;
    if (step > 1) services_.HalvesMissed(step - 1);
    // Only an odd step flips the half bit, so a step of 3 flips it once.
    state_.half ^= static_cast<std::uint32_t>(step & 1);
    state_.lastBlockAt = now;
    ++state_.blockInterrupts;
    services_.RaiseStatus(status::kBlock);
    ScheduleNextBlock();
}

std::uint64_t DmaEngine::FramesSinceBoundary() const {
    if (!Moving()) return 0;
    const std::uint64_t passed = FramesElapsed(services_.Now() - state_.base, state_.rate);
    const std::uint64_t moved = state_.halvesSinceBase * HalfFrames();
    return passed > moved ? passed - moved : 0;
}

void DmaEngine::EndHalfUnderWay() {
    std::uint64_t frames = FramesSinceBoundary();
    if (frames == 0) return;
    // A boundary due at this very instant whose event has not run yet still moves its half.
    if (frames >= HalfFrames() && blockEvent_ != 0) {
        // `OnBlockBoundary` schedules the next block, so it is cancelled again after the call.
        CancelEvent(blockEvent_);
        OnBlockBoundary();
        CancelEvent(blockEvent_);
        frames = FramesSinceBoundary();
    }
    // The partial half is at most one half ring.
    frames = std::min<std::uint64_t>(frames, HalfFrames());
    services_.MoveIdleAudio(static_cast<std::uint32_t>(frames));
}

void DmaEngine::CancelEvent(cvclock::EventId& id) {
    if (id == 0) return;
    services_.Cancel(id);
    id = 0;
}

}  // namespace cvboard
