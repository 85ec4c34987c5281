#include "driver/audio/pairs/pair_events.h"

#include "driver/core/context/card_context.h"
#include "driver/audio/pairs/pair_operations.h"

namespace corvelmk {
namespace {

bool IsPlay(const ChannelPair& pair) { return pair.direction == kPairPlay; }

LONG RingLength(const ChannelPair& pair) { return static_cast<LONG>(pair.engine->ringLength); }

// Frames from the pair's ring position up to the hardware position, in the ring's cycle.
LONG FramesUpToHardware(const ChannelPair& pair) {
    const LONG length = RingLength(pair);
    if (length == 0 || pair.ringStart == nullptr) return 0;
    const auto read = static_cast<LONG>(pair.ringPosition - pair.ringStart);
    return ((static_cast<LONG>(pair.engine->cardPosition) - read) % length + length) % length;
}

// The channels the pair's stream plays or records: its own two, and for a multichannel stream on a group's
// first pair every further pair the stream spans. The card moves only enabled channels, so enabling the pair's
// own two bits alone would leave the rest of such a stream silent.
ULONG StreamEnableBits(const ChannelPair& pair) {
    const LONG pairs = pair.streamChannels > 2 ? (pair.streamChannels + 1) / 2 : 1;
    const ULONG shift = static_cast<ULONG>(pair.channel) % 32;
    const ULONGLONG mask = ((1ull << (2 * pairs)) - 1) << shift;
    return static_cast<ULONG>(mask) | pair.enableBits;
}

// Bits that other pairs of the same register still hold.
ULONG BitsHeldByOthers(const ChannelPair& pair) {
    ULONG held = 0;
    const DmaEngine& engine = *pair.engine;
    for (LONG i = 0; i < engine.pairCount; ++i) {
        const ChannelPair* other = engine.pairs[i];
        if (other != &pair && other->enableSlot == pair.enableSlot && other->enableCount > 0) {
            held |= other->appliedEnableBits;
        }
    }
    return held;
}

void AddEnableReason(ChannelPair& pair) {
    if (pair.enableCount++ == 0) {
        pair.appliedEnableBits = StreamEnableBits(pair);
        SetRegisterSlotBits(*pair.card, pair.enableSlot, pair.appliedEnableBits);
    }
}

void DropEnableReason(ChannelPair& pair) {
    // A release without its acquire leaves the count at 0 rather than owing a reason.
    if (pair.enableCount <= 0) return;
    if (--pair.enableCount == 0) {
        ClearRegisterSlotBits(*pair.card, pair.enableSlot, pair.appliedEnableBits & ~BitsHeldByOthers(pair));
        pair.appliedEnableBits = 0;
    }
}

}  // namespace

void RealignRecord(ChannelPair& pair) {
    DmaEngine& engine = *pair.engine;
    if (engine.state == kEngineRunning || engine.state == kEngineHalted) {
        const LONG length = RingLength(pair);
        LONG position = static_cast<LONG>(engine.cardPosition);
        if (engine.state == kEngineRunning) {
            pair.framesPending = -(length / 2);
            position = length != 0 ? (position + length / 2) % length : 0;
        } else {
            pair.framesPending = 0;
        }
        if (pair.ringStart != nullptr) pair.ringPosition = pair.ringStart + position;
        pair.framesToWrap = length - position;
    }
    pair.ready = 1;
}

void Deliver(ChannelPair& pair, LONG event) {
    DmaEngine& engine = *pair.engine;
    const bool engineRunning = engine.state == kEngineRunning;
    switch (event) {
    case kEventSilence:
        if (IsPlay(pair) && pair.direct == 0) SilenceFill(pair, RingLength(pair));
        break;
    case kEventResumeAll:
        if (engine.mode != 2) {
            Deliver(pair, kEventResume);
        } else if (IsPlay(pair) && pair.direct == 0 && pair.running != 0 && pair.paused != 0) {
            SilenceFill(pair, RingLength(pair));
            pair.reposition = 1;
        }
        break;
    case kEventPauseAll:
        if (engine.mode != 2) Deliver(pair, kEventPause);
        break;
    case kEventAcquire:
        if (pair.direct == 0 && engineRunning) pair.reposition = 1;
        pair.running = 1;
        pair.ready = 1;
        AddEnableReason(pair);
        break;
    case kEventResume:
        if (pair.running == 0) break;
        if (pair.direct == 0 && engineRunning) pair.reposition = 1;
        if (pair.paused != 0) {
            pair.paused = 0;
            if (!IsPlay(pair) && pair.direct == 0) RealignRecord(pair);
        }
        break;
    case kEventPause:
        if (pair.running == 0 || pair.paused != 0) break;
        pair.paused = 1;
        if (!IsPlay(pair) && pair.direct == 0) {
            pair.ready = 0;
            pair.framesPending = FramesUpToHardware(pair);
        }
        break;
    case kEventRelease:
        pair.running = 0;
        DropEnableReason(pair);
        break;
    default:
        break;  // 33, 38-41: nothing for a pair to do
    }
}

void Broadcast(DmaEngine& engine, LONG event) {
    for (LONG i = 0; i < engine.pairCount; ++i) Deliver(*engine.pairs[i], event);
}

}  // namespace corvelmk
