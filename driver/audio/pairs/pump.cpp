// The per-block pump: every started group's play pairs refill the frames the hardware played since the last
// block, its record pairs read the frames it wrote; paused play pairs in mode 2 get silence instead.
#include "driver/audio/pairs/pump.h"

#include "driver/core/asio/asio_protocol.h"
#include "driver/core/audio_model/dma_engine.h"
#include "driver/audio/pairs/engine_control.h"
#include "driver/audio/pairs/pair_operations.h"

namespace corvelmk {
namespace {

LONG RingLength(const ChannelPair& pair) { return static_cast<LONG>(pair.engine->ringLength); }

// Whole client frames from the client pointer to the end of the client buffer. Less than one frame left (the
// end, or a buffer whose size is not a whole number of frames) wraps the pointer to the buffer's start.
LONG ClientFramesLeft(ChannelPair& pair) {
    const LONG align = pair.clientBlockAlign;
    if (pair.clientBase == nullptr || align <= 0) return 0;
    PUCHAR end = pair.clientBase + pair.clientSize;
    if (pair.clientPointer < pair.clientBase || pair.clientPointer > end ||
        static_cast<ULONG>(end - pair.clientPointer) < static_cast<ULONG>(align)) {
        __atomic_store_n(&pair.clientPointer, pair.clientBase, __ATOMIC_RELEASE);
    }
    return static_cast<LONG>(static_cast<ULONG>(end - pair.clientPointer) / static_cast<ULONG>(align));
}

// Moves up to `limit` frames through the conversion routine; the frames moved (0 when the client buffer holds
// no whole frame or the pair has no routine or ring).
LONG ConvertFromClient(ChannelPair& pair, LONG limit) {
    if (pair.convert == nullptr || pair.ringStart == nullptr) return 0;
    const LONG left = ClientFramesLeft(pair);
    const LONG m = limit < left ? limit : left;
    if (m <= 0) return 0;
    pair.convert(pair, &pair.clientPointer, m);
    if (pair.clientPointer >= pair.clientBase + pair.clientSize) {
        __atomic_store_n(&pair.clientPointer, pair.clientBase, __ATOMIC_RELEASE);
    }
    return m;
}

void NotifyOwner(ChannelPair& pair) {
    if (pair.notify != nullptr) pair.notify(pair.owner);
}

void PumpPlayPair(ChannelPair& pair, DmaEngine& engine) {
    if (pair.direct != 0 || pair.open == 0 || pair.ready == 0) return;
    const LONG n = Advance(engine);
    if (n <= 0) return;
    if (pair.running != 0 && (engine.mode != 2 || pair.paused == 0)) {
        pair.framesPending += n;
        pair.totalFrames += static_cast<ULONGLONG>(n);
        pair.pump(pair);
        NotifyOwner(pair);
    }
    if (engine.mode == 2 && (pair.paused != 0 || pair.running == 0)) SilenceFill(pair, n);
}

void PumpRecordPair(ChannelPair& pair, DmaEngine& engine) {
    if (pair.direct != 0 || pair.open == 0 || pair.ready == 0 || pair.running == 0) return;
    const LONG n = Advance(engine);
    if (n <= 0 || (engine.mode == 2 && pair.paused != 0)) return;
    pair.framesPending += n;
    pair.totalFrames += static_cast<ULONGLONG>(n);
    if (pair.framesPending > 0) {
        pair.pump(pair);
        NotifyOwner(pair);
    }
}

}  // namespace

LONG SilenceFill(ChannelPair& pair, LONG frames) {
    if (pair.direct != 0) return 0;
    const LONG m = pair.fillBudget < frames ? pair.fillBudget : frames;
    if (m <= 0) return m;
    if (pair.silence != nullptr) pair.silence(pair, &pair.silencePosition, m);
    pair.fillBudget -= m;
    return m;
}

void PlayPump(ChannelPair& pair) {
    DmaEngine& engine = *pair.engine;
    const LONG length = RingLength(pair);
    if (pair.reposition != 0) {
        SilenceFill(pair, pair.fillBudget);
        pair.framesPending = length;
        const LONG position = length != 0 ? static_cast<LONG>(engine.hardwarePosition) % length : 0;
        if (pair.ringStart != nullptr) pair.ringPosition = pair.ringStart + position;
        pair.fillBudget = 0;
        pair.silencePosition = pair.ringPosition;
        pair.reposition = 0;
        pair.framesToWrap = length - position;
    }
    while (pair.framesPending > 0) {
        const LONG m = ConvertFromClient(pair, pair.framesPending);
        if (m == 0) break;
        if (pair.direct == 0 && pair.running != 0) {
            pair.fillBudget += m;
            if (pair.fillBudget >= length) {
                pair.fillBudget = length;
                pair.silencePosition = pair.ringPosition;
            }
        }
    }
}

void RecordPump(ChannelPair& pair) {
    while (pair.framesPending > 0) {
        if (ConvertFromClient(pair, pair.framesPending) == 0) break;
    }
}

void Pump(CardContext& context) {
    DmaEngine* engine = context.dmaEngine;
    if (engine == nullptr) return;
    for (ChannelGroup& group : context.groups) {
        if (group.started == 0) continue;
        for (LONG i = 0; i < group.playCount; ++i) PumpPlayPair(*group.play[i], *engine);
        for (LONG i = 0; i < group.recordCount; ++i) PumpRecordPair(*group.record[i], *engine);
    }
}

void CountMissedBlocks(CardContext& context, LONG blocks) {
    if (blocks <= 0) return;
    context.dpc.missedBlocks += blocks;
    const DmaEngine* engine = context.dmaEngine;
    if (engine == nullptr) return;
    for (ChannelGroup& group : context.groups) {
        if (group.started == 0) continue;
        const auto count = [&](ChannelPair& pair) {
            const bool moving = pair.open != 0 && pair.ready != 0 && pair.running != 0 &&
                                (engine->mode != 2 || pair.paused == 0);
            if (moving) pair.missedBlocks += static_cast<ULONGLONG>(blocks);
        };
        for (LONG i = 0; i < group.playCount; ++i) count(*group.play[i]);
        for (LONG i = 0; i < group.recordCount; ++i) count(*group.record[i]);
    }
}

void ClearMissedBlocks(CardContext& context) {
    for (ChannelGroup& group : context.groups) {
        for (LONG i = 0; i < group.playCount; ++i) group.play[i]->missedBlocks = 0;
        for (LONG i = 0; i < group.recordCount; ++i) group.record[i]->missedBlocks = 0;
    }
}

void PumpBlock(CardContext& context) {
    DmaEngine* engine = context.dmaEngine;
    if (engine == nullptr) return;
    BeginBlockPositions(*engine, context.irq.currentHalf);
    SignalAsioBlock(context);
    Pump(context);
    EndBlockPositions(*engine);
}

// A new block size moves every pair's channel areas in the ring.
void RepointChannelBuffers(CardContext& context) { PlaceEngineRing(context, context.dmaNumBlocks); }

}  // namespace corvelmk
