// Taking pairs into and out of the DMA engine, and the run, pause, prime and stop transitions of play and record
// pairs in the engine's three start/stop modes.
#include "driver/audio/pairs/pair_operations.h"

#include "driver/audio/pairs/engine_control.h"
#include "driver/audio/pairs/pair_events.h"
#include "driver/core/context/result_codes.h"

namespace corvelmk {
namespace {

// The stall step of WaitForBlockService: it busy-waits in steps of 10 microseconds until neither
// busy flag of the engine is set.
constexpr ULONG kBusyWaitStepUs = 10;
// Frames of lead a play pair gets in front of an engine that starts from the ring start.
constexpr LONG kStartLeadFrames = 4;

bool EngineRunning(const ChannelPair& pair) { return pair.engine->state == kEngineRunning; }
LONG RingLength(const ChannelPair& pair) { return static_cast<LONG>(pair.engine->ringLength); }

// The block service must not be between its begin and end while the engine's state changes under it.
void WaitForBlockService(const DmaEngine& engine) {
    while (engine.serviceBusy[0] != 0 || engine.serviceBusy[1] != 0) KeStallExecutionProcessor(kBusyWaitStepUs);
}

}  // namespace

// Leaves the pair neither running nor paused, so StartPlay refuses it (it asks for paused) and a
// render start after a stop or open goes through PrefillPlay.
void ResetPlayPositions(ChannelPair& pair) {
    const LONG length = RingLength(pair);
    pair.ringPosition = pair.ringStart;
    pair.framesPending = length;
    pair.fillBudget = length;
    pair.framesToWrap = length;
    pair.silencePosition = pair.ringStart;
    pair.reposition = 0;
    pair.paused = 0;
    pair.running = 0;
    pair.totalFrames = 0;
    pair.ready = 1;
}

// Paused with running 0: once AcquireEngine sets running, RunPair's resume clears paused and
// realigns the record pair to the hardware.
void ResetRecordPositions(ChannelPair& pair) {
    pair.framesPending = 0;
    pair.ringPosition = pair.ringStart;
    pair.totalFrames = 0;
    pair.running = 0;
    pair.framesToWrap = RingLength(pair);
    pair.paused = 1;
    pair.ready = 1;
}

// The pair joins under the spin lock. Only while streamUsers is still 0 are the play pairs
// silenced and armed, which is how the result tells the first user from the rest.
LONG AcquireEngine(ChannelPair& pair) {
    DmaEngine& engine = *pair.engine;
    LONG rearmed = 0;
    {
        CardSpinLock lock(*pair.card);
        Deliver(pair, kEventAcquire);
        if (engine.streamUsers == 0) {
            Broadcast(engine, kEventSilence);
            Broadcast(engine, kEventArmed);
            rearmed = 1;
        }
    }
    ++engine.streamUsers;
    return rearmed;
}

void ReleaseEngine(ChannelPair& pair) {
    DmaEngine& engine = *pair.engine;
    {
        CardSpinLock lock(*pair.card);
        Deliver(pair, kEventRelease);
    }
    // A release with no users counted leaves the count at 0. Only the drop from 1 to 0 halts and
    // resets the engine.
    if (engine.streamUsers > 0 && --engine.streamUsers == 0) {
        EngineHalt(engine);
        EngineReset(engine);
    }
}

// In modes 0 and 1 a stopped or halted engine resumes its pairs through the kEventResumeAll
// broadcast. In mode 2 that broadcast only silences paused play pairs, so the pair resumes itself
// here first.
LONG RunPair(ChannelPair& pair) {
    DmaEngine& engine = *pair.engine;
    CardContext& context = *pair.card;
    LONG started = 0;
    if (engine.mode == 2 || EngineRunning(pair)) {
        CardSpinLock lock(context);
        Deliver(pair, kEventResume);
    }
    if (!EngineRunning(pair)) {
        // A stopped engine's pairs start at the ring start (PrimePlay); a halted one's where the card stands.
        const DmaJoin join = engine.state == kEngineStopped ? DmaJoin::FromRingStart : DmaJoin::AtItsPosition;
        WaitForBlockService(engine);
        {
            CardSpinLock lock(context);
            Broadcast(engine, kEventResumeAll);
        }
        // On failure, kEventPauseAll pauses every pair in modes 0 and 1, and the pair's own pause
        // then stops early because it is already paused. In mode 2 only the pair's own pause acts.
        if (!NT_SUCCESS(StartEngineDma(context, join))) {
            // No engine to run on: the pairs go back to where they were, and the client hears of it.
            CardSpinLock lock(context);
            Broadcast(engine, kEventPauseAll);
            Deliver(pair, kEventPause);
            return kCardDmaDidNotStart;
        }
        CardSpinLock lock(context);
        engine.state = kEngineRunning;
        started = 1;
    }
    // Counted both when this call started the engine and when it was already running; PausePair
    // counts it back down.
    ++engine.runCount;
    return started;
}

LONG PausePair(ChannelPair& pair) {
    DmaEngine& engine = *pair.engine;
    CardContext& context = *pair.card;
    LONG halted = 0;
    if (EngineRunning(pair)) {
        --engine.runCount;
        // In modes 0 and 1 every pause halts the engine. In mode 2 it halts only at the last run:
        // with runCount 2, the first pause leaves 1 and the engine keeps running, and the second
        // reaches 0 and halts it.
        if (engine.mode != 2 || engine.runCount <= 0) {
            CardSpinLock lock(context);
            engine.runCount = 0;
            if (context.dmaStartCount > 0 && --context.dmaStartCount == 0) {
                ClearRegisterSlotBits(context, kSlotControl, kControlRun);
            }
            engine.state = kEngineHalted;
            Broadcast(engine, kEventPauseAll);
            halted = 1;
        }
    }
    // The pair needs its own pause whenever kEventPauseAll did not reach it: in mode 2, where that
    // event does nothing, or when the engine did not halt.
    if (engine.mode == 2 || halted == 0) {
        CardSpinLock lock(context);
        Deliver(pair, kEventPause);
    }
    return halted;
}

LONG StartPlay(ChannelPair& pair) {
    if (pair.open == 0 || pair.paused == 0) return 0;
    if (pair.engine->mode == 2 && !EngineRunning(pair)) PrimePlay(pair);
    if (pair.running == 0) AcquireEngine(pair);
    return RunPair(pair);
}

LONG PrefillPlay(ChannelPair& pair) {
    if (pair.open == 0 || (pair.running != 0 && pair.paused == 0)) return 0;
    const bool wasRunning = pair.running != 0;
    if (!wasRunning) {
        CardSpinLock lock(*pair.card);
        SilenceFill(pair, RingLength(pair));
    }
    // A running engine gets no priming, since the pair follows the card where it stands.
    const LONG lead = EngineRunning(pair) ? 0 : PrimePlay(pair);
    if (!wasRunning) {
        AcquireEngine(pair);
        if (pair.direct == 0 && pair.running != 0) {
            CardSpinLock lock(*pair.card);
            // The lead frames add to the fill budget. Once the budget reaches a whole ring, it is
            // held at the ring length and silence starts from the ring position.
            pair.fillBudget += lead;
            if (pair.fillBudget >= RingLength(pair)) {
                pair.fillBudget = RingLength(pair);
                pair.silencePosition = pair.ringPosition;
            }
        }
    }
    return pair.paused == 0 ? RunPair(pair) : 0;
}

LONG PrimePlay(ChannelPair& pair) {
    if (pair.direct != 0 || pair.running != 0) return 0;
    DmaEngine& engine = *pair.engine;
    CardSpinLock lock(*pair.card);
    LONG lead = 0;
    // Halted: the pair takes the card's position in the ring, with a whole ring pending and no
    // budget. For example, ring 256 and cardPosition 300 give position 44 and framesToWrap 212.
    if (engine.state == kEngineHalted && pair.ringStart != nullptr) {
        const LONG length = RingLength(pair);
        const LONG position = length != 0 ? static_cast<LONG>(engine.cardPosition) % length : 0;
        pair.ringPosition = pair.ringStart + position;
        pair.framesPending = length;
        pair.silencePosition = pair.ringPosition;
        pair.fillBudget = 0;
        pair.framesToWrap = length - position;
    } else if (engine.state == kEngineStopped && pair.framesToWrap > kStartLeadFrames) {
        pair.ringPosition += kStartLeadFrames;
        pair.framesPending -= kStartLeadFrames;
        pair.framesToWrap -= kStartLeadFrames;
        lead = kStartLeadFrames;
    }
    PlayPump(pair);
    return lead;
}

void StopPlay(ChannelPair& pair) {
    if (pair.open == 0 || pair.running == 0) return;
    // A running, unpaused pair pauses first, so its DMA start is dropped before it leaves the
    // engine.
    if (pair.paused == 0) PausePair(pair);
    ReleaseEngine(pair);
    CardSpinLock lock(*pair.card);
    ResetPlayPositions(pair);
}

void StopRecord(ChannelPair& pair) {
    if (pair.open == 0 || pair.running == 0) return;
    if (pair.paused == 0) PausePair(pair);
    ReleaseEngine(pair);
    CardSpinLock lock(*pair.card);
    ResetRecordPositions(pair);
}

void ArmRecord(ChannelPair& pair) {
    if (pair.running == 0) AcquireEngine(pair);
    // Only in mode 1 does a paused pair run at once, and only while the engine already runs.
    // Otherwise it just joins the DMA.
    if (pair.engine->mode == 1 && EngineRunning(pair) && pair.paused != 0) RunPair(pair);
}

LONG RunCapturePair(ChannelPair& pair) {
    if (pair.running == 0) AcquireEngine(pair);
    return pair.paused != 0 ? RunPair(pair) : 0;
}

}  // namespace corvelmk
