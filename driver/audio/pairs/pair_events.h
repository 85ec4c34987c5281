// The events through which engine changes reach the channel pairs. The engine delivers an event to one pair or
// broadcasts it to every pair in creation order; each pair reacts by its direction and state. Callers hold the
// card spin lock whenever the pump could run at the same time.
#pragma once

#include "driver/core/audio_model/channel_groups.h"

namespace corvelmk {

enum PairEvent : LONG {
    kEventSilence = 32,    // play pairs: silence what is left of their ring
    kEventArmed = 33,
    kEventResumeAll = 34,  // the engine starts: resume (modes 0, 1) or silence paused play pairs (mode 2)
    kEventPauseAll = 37,   // the engine halts: pause every running pair (modes 0, 1)
    kEventHalting = 38,
    kEventHalted = 39,
    kEventResetting = 40,
    kEventReset = 41,
    kEventAcquire = 48,    // the pair joins the DMA: running, ready, its enable bits set
    kEventResume = 49,
    kEventPause = 51,
    kEventRelease = 53,    // the pair leaves the DMA: its enable bits cleared with the last reason
};

void Deliver(ChannelPair& pair, LONG event);
void Broadcast(DmaEngine& engine, LONG event);

// A paused record pair coming back: with the engine running it skips half a ring, so it starts reading only
// when the hardware has written there; with the engine halted it starts at the hardware position.
void RealignRecord(ChannelPair& pair);

}  // namespace corvelmk
