// What the parts of the card (DMA engine, clock section, and later mixer, firmware port) need from the
// board around them. Every call is made with the board's lock held.
#pragma once

#include "os/clock/clock.h"

#include <cstdint>
#include <functional>

namespace cvboard {

class BoardServices {
public:
    virtual ~BoardServices() = default;

    virtual cvclock::Nanos Now() const = 0;

    // Runs `fn` at `at` with the board's lock held; the board recomputes and drives its interrupt line after.
    // Events of a board that has been destroyed never run.
    virtual cvclock::EventId ScheduleAt(cvclock::Nanos at, std::function<void()> fn) = 0;

    // Cancels an event of ScheduleAt; 0 and events that already ran are ignored.
    virtual void Cancel(cvclock::EventId id) = 0;

    // Latches or drops bits of the status register's cause and event flags, and recomputes the line.
    virtual void RaiseStatus(std::uint32_t bits) = 0;
    virtual void ClearStatus(std::uint32_t bits) = 0;

    // The DMA engine has finished half `half` (0 or 1) of its ring: the card moves that half's audio.
    virtual void MoveAudio(std::uint32_t half) = 0;
    // `halves` halves passed without a block interrupt of their own (a late timer): the driver had no chance to
    // refill or take them, so every channel pair that was moving audio missed them.
    virtual void HalvesMissed(std::uint64_t halves) = 0;

    // The DMA engine has started or stopped running through its ring.
    virtual void EngineChanged() = 0;

    // `frames` more frames of the sample clock have passed with no half of the DMA engine's to carry them: the
    // idle ticker's (clock/idle_ticker.h) while the engine runs no ring, or the part of a half the engine was in
    // when it stopped. Nothing plays in them, but the inputs pass through the mixer; they move only while a
    // capture listens or an input sounds. And whether that is so while the engine is idle.
    virtual void MoveIdleAudio(std::uint32_t frames) = 0;
    virtual bool IdleWanted() const = 0;
};

}  // namespace cvboard
