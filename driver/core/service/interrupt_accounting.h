// The arithmetic of the interrupt routine and the block DPC, apart from the register read and the DPC queue, so
// it can be checked on its own.
#pragma once

#include "driver/core/context/card_context.h"

namespace corvelmk {

enum class InterruptOutcome {
    NotMine,   // neither the block nor the start bit: another device's interrupt on the shared line
    Mine,      // counted, nothing for the DPC
    QueueDpc,  // a block is pending: queue the card's DPC
};

// Counts one status register value into the context's interrupt counters.
InterruptOutcome AccountInterrupt(CardContext& context, ULONG status);

// One run of the block DPC: takes the pending blocks and processes one block when their number is odd, two
// when it is even (at most two per run). A run that finds another in progress counts a re-entry and leaves
// the pending blocks to it.
void RunBlockDpc(CardContext& context);

}  // namespace corvelmk
