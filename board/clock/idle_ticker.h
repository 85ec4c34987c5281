// The sample clock's own beat while the DMA engine is not running through a ring. A real card's clock never
// stops for want of a stream: its inputs, cables, mixer, outputs and the captures listening to them go on. The
// ticker moves the card's audio one chunk at a time at the running sample clock (with the run bit clear, so
// nothing plays and host memory is not touched) while someone may hear it: a capture runs, or an input carries
// something the mixer can send on and its level words show. With every input silent and nobody listening there
// is nothing to move, and no event is pending. When it stops (the engine starts, or
// the rate or chunk changes) the frames of the chunk it was in move at once, so a capture hears every frame of
// the clock in order across the change.
#pragma once

#include "board/board_services.h"
#include "board/clock/clock_rate.h"

#include <cstdint>

namespace cvboard {

// Chunk of a ticker whose card has no ring length in its block size register.
constexpr std::uint32_t kIdleChunkFrames = 256;

class IdleTicker {
public:
    explicit IdleTicker(BoardServices& services) : services_(services) {}
    IdleTicker(const IdleTicker&) = delete;
    IdleTicker& operator=(const IdleTicker&) = delete;

    // Ticks every `chunkFrames` frames of `rate` while `wanted` and the clock runs. A change of rate or chunk
    // restarts the timing from now (after Stop); the same state again changes nothing.
    void Update(bool wanted, const ClockRate& rate, std::uint32_t chunkFrames);
    // Moves the frames that passed since the last tick, then stops with its event cancelled.
    void Stop();
    bool Active() const { return active_; }
    // Frames of the clock that have passed since the last tick (0 when stopped); they move with the next one.
    std::uint64_t FramesSinceTick() const;
    std::uint64_t Chunks() const { return chunks_; }

private:
    void ScheduleNext();
    void OnTick();

    BoardServices& services_;
    bool active_ = false;
    ClockRate rate_;
    std::uint32_t chunkFrames_ = 0;
    cvclock::Nanos base_ = 0;
    std::uint64_t ticksSinceBase_ = 0;
    std::uint64_t chunks_ = 0;
    cvclock::EventId event_ = 0;
};

}  // namespace cvboard
