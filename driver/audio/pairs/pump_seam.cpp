// A new block size moves every pair's channel areas in the ring.
#include "driver/core/seams/card_seams.h"
#include "driver/audio/pairs/dma_engine.h"

namespace corvelmk {

void RepointChannelBuffers(CardContext& context) { PlaceEngineRing(context, context.dmaNumBlocks); }

}  // namespace corvelmk
