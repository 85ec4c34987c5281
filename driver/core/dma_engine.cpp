/*
 * Allocates and frees the one DMA engine of a card context. Creation reads ring length and
 * start-stop mode from the context's working configuration block, starts the engine stopped and
 * links it to the context and, if present, to its sync group as that group's sole engine;
 * destruction unlinks both before freeing.
 */
#include "driver/core/dma_engine.h"

#include "driver/core/card_context.h"

namespace corvelmk {

BOOLEAN CreateDmaEngine(CardContext& context) {
    auto* engine = static_cast<DmaEngine*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DmaEngine), kTagDmaEngine));
    if (engine == nullptr) return FALSE;
    // Zeroing leaves pairCount at 0, so AddEnginePair starts filling at index 0.
    RtlZeroMemory(engine, sizeof(DmaEngine));
    engine->card = &context;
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

BOOLEAN AddEnginePair(DmaEngine& engine, ChannelPair& pair) {
    if (engine.pairCount >= kCardPairs) return FALSE;
    engine.pairs[engine.pairCount++] = &pair;
    return TRUE;
}

}  // namespace corvelmk
