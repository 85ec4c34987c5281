// The DMA engine's state changes (start, halt, reset, stop), its DMA start, and the position cache through
// which every pair of one pump sees the same hardware position and advance.
#pragma once

#include "driver/core/context/card_context.h"

namespace corvelmk {

// The card spin lock for a scope (nothing taken when the card has no lock yet).
class CardSpinLock {
public:
    explicit CardSpinLock(CardContext& context) : context_(AcquireHardwareLock(context) ? &context : nullptr) {}
    ~CardSpinLock() {
        if (context_ != nullptr) ReleaseHardwareLock(*context_);
    }
    CardSpinLock(const CardSpinLock&) = delete;
    CardSpinLock& operator=(const CardSpinLock&) = delete;

private:
    CardContext* context_;
};

// How a start of the engine meets a DMA that already runs.
enum class DmaJoin {
    AtItsPosition,  // the pairs follow the card wherever it is in the ring
    FromRingStart,  // the card starts again from the ring start, where a stopped engine's pairs were primed
};

// One more start of the card's DMA (the hardware start's reference-counted start). A halt clears DMA enable
// while starts are still counted; such an engine is taken through the whole start sequence again, so a
// restarted engine always runs. With FromRingStart a DMA that runs for nobody's ring (the first service leaves
// it running with the engine stopped) is taken through the start sequence too. STATUS_UNSUCCESSFUL when the
// engine did not come up (the count is as before).
NTSTATUS StartEngineDma(CardContext& context, DmaJoin join = DmaJoin::AtItsPosition);

// Clears the engine bits of 0xC4, silences and resumes the pairs (events 32, 33, 34), starts the DMA; running.
NTSTATUS EngineStart(DmaEngine& engine);
// Events 38 and 39 around clearing DMA enable and the period counter; halted.
void EngineHalt(DmaEngine& engine);
// Events 40 and 41 around (under the card spin lock) stopped, last position and hardware position 0.
void EngineReset(DmaEngine& engine);
// Drops one DMA start, pauses every pair (event 37), halts and resets; the engine bits of 0xC4 cleared, or
// set again in mode 0.
void EngineStop(DmaEngine& engine);

// Frames the hardware advanced since the last block (0 to L - 1). Inside one pump every pair gets the same
// answer from the cache.
LONG Advance(DmaEngine& engine);

// The block service around one pump, under the card spin lock: a running engine takes the ring half the card
// reports (0 or 1) as its position and marks itself busy; any other engine reports no movement.
void BeginBlockPositions(DmaEngine& engine, LONG currentHalf);
void EndBlockPositions(DmaEngine& engine);

}  // namespace corvelmk
