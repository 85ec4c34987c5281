// The DMA engine, its streams and the low-latency clients come with the audio path. Until then no pair is open,
// so re-pointing finds no buffer and a block moves no audio; the block is still counted by the DPC.
#include "driver/core/card_seams.h"

namespace corvelmk {

void RepointChannelBuffers(CardContext& context) { (void)context; }

void PumpBlock(CardContext& context) { (void)context; }

}  // namespace corvelmk
