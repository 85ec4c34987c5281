// The block service's statistics: blocks a run dropped (on the card and on the pairs that were moving frames)
// and the time from a block's interrupt to the run that takes it. Changed and cleared under the hardware lock,
// so a reset never tears a count the DPC is writing.
#pragma once

#include "driver/core/context/card_context.h"

namespace corvelmk {

// `dropped` signalled blocks a run did not process.
void CountDroppedBlocks(CardContext& context, LONG dropped);
void RecordInterruptToDpc(CardContext& context, ULONGLONG nanoseconds);
// The pair's missed blocks, read whole under the hardware lock; FALSE when the card has no lock (not yet built,
// or going).
BOOLEAN ReadPairMissedBlocks(CardContext& context, const ChannelPair& pair, ULONGLONG& blocks);
// Clears the card's and its pairs' missed blocks and the latency histogram (at or below DISPATCH_LEVEL).
void ResetBlockStatistics(CardContext& context);

}  // namespace corvelmk
