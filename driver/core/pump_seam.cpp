// The DMA engine's streams and the low-latency clients come with the audio path. Until then no pair is open, so
// re-pointing only moves the pairs' ring areas to the new ring length, and a block moves no audio; the block is
// still counted by the DPC.
#include "driver/core/card_seams.h"
#include "driver/core/dma_engine.h"

namespace corvelmk {

void RepointChannelBuffers(CardContext& context) { PlaceEngineRing(context, context.dmaNumBlocks); }

void PumpBlock(CardContext& context) { (void)context; }

}  // namespace corvelmk
