/*
 * Builds the card's slot map from the DMA engine's pair list. Each pair claims the area at its
 * dmaChannel and the next one, recording its side and its position in the engine's list. The map
 * is stored in the context before any check, so a failed build still leaves it for DestroySlotMap
 * to free.
 */
#include "driver/core/audio_model/slot_map.h"

#include "driver/core/context/card_context.h"
#include "driver/core/audio_model/dma_engine.h"

namespace corvelmk {

BOOLEAN BuildSlotMap(CardContext& context) {
    auto* map = static_cast<SlotMap*>(ExAllocatePoolWithTag(NonPagedPool, kSlotMapBytes, kTagSlotMap));
    if (map == nullptr) return FALSE;
    RtlZeroMemory(map, kSlotMapBytes);
    context.slotMap = map;
    const DmaEngine* engine = context.dmaEngine;
    if (engine == nullptr) return FALSE;
    for (LONG p = 0; p < engine->pairCount; ++p) {
        ChannelPair* pair = engine->pairs[p];
        for (LONG side = 0; side < 2; ++side) {
            const LONG area = pair->dmaChannel + side;
            // An out-of-range or already-claimed area ends the build and leaves the map half
            // filled.
            if (area < 0 || area >= kDmaChannelAreas || map->areas[area].pair != nullptr) return FALSE;
            map->areas[area] = SlotMapEntry{pair, side, p};
        }
    }
    return TRUE;
}

void DestroySlotMap(CardContext& context) {
    if (context.slotMap == nullptr) return;
    ExFreePoolWithTag(context.slotMap, kTagSlotMap);
    context.slotMap = nullptr;
}

}  // namespace corvelmk
