// What the block service asks of the audio path: the pump of one block, and the pairs' channel areas moved for a
// new block size.
#pragma once

#include "driver/core/context/card_context.h"

namespace corvelmk {

// Re-points the card's stream and channel buffers into the DMA buffer for the current block size.
void RepointChannelBuffers(CardContext& context);
// The block's work on the DMA engine, client signalling and stream pump; called with the hardware lock held.
void PumpBlock(CardContext& context);
// Blocks the card signalled that the block service dropped unprocessed (a burst larger than one run takes): the
// halves they stood for went out stale or were overwritten, so every pair that moves frames missed them. Called
// with the hardware lock held.
void CountMissedBlocks(CardContext& context, LONG blocks);
// Every pair's missed blocks back to 0 (with the hardware lock held).
void ClearMissedBlocks(CardContext& context);

}  // namespace corvelmk
