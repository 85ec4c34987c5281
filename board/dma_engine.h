// The card's DMA engine as the driver sees its timing. Given a buffer address (or DMA enable), the engine spins
// up and raises status bit 4. With DMA enable set and the engine spun up, it raises the start interrupt, then
// runs through the ring at the sample clock: one block interrupt per half ring, the half bit toggling each time.
// At every boundary the audio of the finished half moves (audio_path.h) before the block interrupt is raised.
// While the sample clock is stopped (an unlocked source) the engine stands at its last boundary: no block
// interrupts; when the clock returns, the half it was in starts again. An engine that stops in the middle of a
// half (DMA enable falls, or the card resets) never finishes it: nothing of it is read or written, and the
// outputs carry silence for the frames of it that passed, so a capture hears the clock go on without a gap.
#pragma once

#include "board/board_services.h"
#include "board/board_state.h"

namespace cvboard {

// Time from the first buffer address (or DMA enable) to status bit 4.
constexpr cvclock::Nanos kDmaSpinUpDelay = cvclock::kMillisecond;
// Halves whose audio a late timer still moves when it catches up; older ones pass silently (counted), so a
// machine that stalled for a long time does not hold the card's lock to replay them all.
constexpr std::uint64_t kMaxAudioCatchUp = 64;
// Time from DMA enable on a spun-up engine to the start interrupt.
constexpr cvclock::Nanos kStartInterruptDelay = 100 * cvclock::kMicrosecond;

class DmaEngine {
public:
    // `neverSpinsUp` is the no-dma fault: status bit 4 never rises and the engine never starts.
    DmaEngine(DmaState& state, BoardServices& services, bool neverSpinsUp);
    DmaEngine(const DmaEngine&) = delete;
    DmaEngine& operator=(const DmaEngine&) = delete;

    // Register 0x04 written: the engine learns its buffer and spins up on it (once).
    void ProgramBuffer(std::uint32_t busAddress);

    // DMA enable rising: start with a ring of `blockSizeRegister` (the value of 0x10) units of 16 frames. The
    // ring length is taken now; a new block size applies from the next start. A ring of 0 frames gives a start
    // interrupt but no block interrupts, as the engine has no ring to run through.
    void Enable(std::uint32_t blockSizeRegister);

    // DMA enable falling: the engine stops, its pending interrupts are dropped and its events cancelled. Status
    // bit 4 stays: the engine stays spun up on its buffer, so a later DMA enable starts it again at once.
    void Disable();

    // Control bit 0. It gates the audio moving through the ring, not the engine's clock: the driver pauses by
    // clearing run alone and resumes by setting it again while DMA enable is still set.
    void SetRun(bool run) { state_.run = run; }

    // The sample clock, as the clock section runs it (stopped or not). A running engine keeps its position: the
    // timing restarts from the last half-ring boundary at the new rate, or from now when the clock was stopped.
    void SetClock(const ClockRate& rate);

    // Power-up state with every event cancelled; the sample clock is the clock section's and stays.
    void Reset();

    // Running through a ring: halves move and block interrupts come.
    bool Moving() const { return state_.running && HalfFrames() > 0; }
    // Frames of the sample clock that have passed since the last boundary the engine moved (0 when it is not
    // moving); they move with the next boundary, or as silence when the engine stops before it.
    std::uint64_t FramesSinceBoundary() const;

    std::uint32_t HalfFrames() const { return state_.ringFrames / 2; }

private:
    void BeginSpinUp();
    void OnSpunUp();
    void ScheduleStart();
    void OnStartInterrupt();
    void ScheduleNextBlock();
    void OnBlockBoundary();
    // The engine stops where it stands: a boundary that is due now still moves its half, the part of the half
    // under way passes as silence.
    void EndHalfUnderWay();
    void CancelEvent(cvclock::EventId& id);

    DmaState& state_;
    BoardServices& services_;
    const bool neverSpinsUp_;
    cvclock::EventId spinUpEvent_ = 0;
    cvclock::EventId startEvent_ = 0;
    cvclock::EventId blockEvent_ = 0;
};

}  // namespace cvboard
