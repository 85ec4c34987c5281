/*
 * Builds, removes and lays out the card's single DMA engine. CreateDmaEngine allocates a zeroed
 * engine from nonpaged pool, reads the ring length and start/stop mode from the working block, and
 * links the engine and the card's SyncGroup to each other. DestroyDmaEngine undoes that link and
 * frees the engine. AddEnginePair fills the engine's pair list. PlaceEngineRing later walks that
 * list to point each pair into the shared DMA buffer, so only pairs added before it runs get a
 * ring start.
 */
#include "driver/core/audio_model/dma_engine.h"

#include "driver/core/context/card_context.h"
#include "driver/core/audio_model/channel_groups.h"

namespace corvelmk {

BOOLEAN CreateDmaEngine(CardContext& context) {
    auto* engine = static_cast<DmaEngine*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DmaEngine), kTagDmaEngine));
    if (engine == nullptr) return FALSE;
    RtlZeroMemory(engine, sizeof(DmaEngine));
    engine->card = &context;
    // When the card has no group yet, the engine keeps a null group and the binding below is
    // skipped.
    engine->syncGroup = context.syncGroup;
    engine->ringLength = RingLengthFor(context.workingBlock.get(cvwire::cfg::kDmaNumBlocks));
    engine->mode = static_cast<LONG>(context.workingBlock.get(cvwire::cfg::kStartStopMode));
    engine->state = kEngineStopped;
    engine->engineSlot = kSlotBusFlags;
    engine->engineBits = kEngineBits;
    context.dmaEngine = engine;
    if (context.syncGroup != nullptr) {
        context.syncGroup->engine = engine;
        context.syncGroup->engineCount = 1;
    }
    return TRUE;
}

void DestroyDmaEngine(CardContext& context) {
    if (context.dmaEngine == nullptr) return;
    if (context.syncGroup != nullptr) {
        context.syncGroup->engine = nullptr;
        context.syncGroup->engineCount = 0;
    }
    ExFreePoolWithTag(context.dmaEngine, kTagDmaEngine);
    context.dmaEngine = nullptr;
}

void PlaceEngineRing(CardContext& context, ULONG dmaNumBlocks) {
    DmaEngine* engine = context.dmaEngine;
    if (engine == nullptr) return;
    const ULONG length = RingLengthFor(dmaNumBlocks);
    engine->ringLength = length;
    auto* ring = static_cast<PULONG>(context.dmaVirtualAddress);
    // The buffer size in 32-bit words. An area holds one word per frame, so every offset below is
    // counted in words.
    const ULONGLONG ringWords = context.dmaLength / sizeof(ULONG);
    for (LONG p = 0; p < engine->pairCount; ++p) {
        ChannelPair& pair = *engine->pairs[p];
        // An open multichannel stream keeps all its areas; every pair has at least its own two.
        const ULONGLONG areas = pair.open != 0 && pair.streamChannels > 2 ? static_cast<ULONGLONG>(pair.streamChannels) : 2;
        // Area n begins n × L words into the buffer. For example, the play pair on area 46 at L =
        // 256 starts at word 11776.
        const ULONGLONG first = static_cast<ULONGLONG>(pair.dmaChannel) * length;
        // A null ring, a zero length or areas ending past the buffer give a null start. With a 1
        // MiB buffer (262144 words) and L = 8160, the pair on area 32 would need (32 + 2) × 8160 =
        // 277440 words, so it gets none.
        const bool fits = ring != nullptr && length != 0 && first + areas * length <= ringWords;
        pair.ringStart = fits ? ring + first : nullptr;
        pair.ringPosition = pair.ringStart;
        pair.silencePosition = pair.ringStart;
        // Positions start over in the new areas: an open play pair re-synchronises with the hardware first.
        pair.framesToWrap = static_cast<LONG>(length);
        // A fill budget larger than one area is cut back, since no more than L frames fit before a
        // wrap.
        if (pair.fillBudget > static_cast<LONG>(length)) pair.fillBudget = static_cast<LONG>(length);
        if (pair.open != 0 && pair.direction == kPairPlay) pair.reposition = 1;
    }
}

BOOLEAN AddEnginePair(DmaEngine& engine, ChannelPair& pair) {
    // Once all kCardPairs entries are taken, further adds return FALSE and leave the list
    // unchanged.
    if (engine.pairCount >= kCardPairs) return FALSE;
    engine.pairs[engine.pairCount++] = &pair;
    return TRUE;
}

}  // namespace corvelmk
