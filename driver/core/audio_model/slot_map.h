// The card's slot map: which pair and which of its two channels uses each DMA channel area of the ring
// (record channel c uses area c, play channel c area 32 + c). One 16 KiB block per card.
#pragma once

#include "driver/platform/wdm.h"

namespace corvelmk {

struct CardContext;
struct ChannelPair;

constexpr ULONG kTagSlotMap = PoolTag("UNIL");
constexpr ULONG kSlotMapBytes = 16384;
constexpr int kDmaChannelAreas = 64;

struct SlotMapEntry {
    ChannelPair* pair;  // null: the area is not used by any pair
    LONG side;          // 0 the pair's left channel, 1 its right channel
    LONG enginePair;    // the pair's position in the engine's list
};

struct SlotMap {
    SlotMapEntry areas[kDmaChannelAreas];
};
static_assert(sizeof(SlotMap) <= kSlotMapBytes);

// Allocates the zeroed map into `context.slotMap` and assigns both DMA slots of every pair of the engine.
// FALSE when the allocation fails or a pair's slot lies outside the ring or is taken twice.
BOOLEAN BuildSlotMap(CardContext& context);
void DestroySlotMap(CardContext& context);

}  // namespace corvelmk
