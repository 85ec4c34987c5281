// Bringing a card's hardware up: the hardware start of StartCard, the first service after the interrupt is
// connected, DMA start and stop with their start count, and the buffer-size change for all cards.
#pragma once

#include "driver/core/context/card_context.h"
#include "driver/core/context/driver_globals.h"

namespace corvelmk {

// Timing of the DMA start.
constexpr ULONG kDmaSpinUpPollMs = 200;       // status bit 4 is polled every millisecond for this long
constexpr ULONG kStartInterruptWaitMs = 250;  // then the start interrupt must come within this
constexpr ULONG kFirstServiceWaitMs = 500;    // the first service counts interrupts for this long
constexpr LONG kFirstServiceMinInterrupts = 2;

// The hardware start proper (result codes: kCardNoContext, kCardStatusBitsSet, kCardGood, or a group start
// routine's failure). A card already started answers kCardGood at once.
int HardwareStart(CardContext* context);

// The first service: internal clock, DMA start, 500 ms of interrupts, configured clock again. kCardGood,
// kCardDmaDidNotStart or kCardTooFewInterrupts.
int FirstService(CardContext& context);

// Reference-counted DMA start. STATUS_SUCCESS when the engine runs; STATUS_UNSUCCESSFUL when status bit 4 or the
// start interrupt never came (the count and the control register are then as before the call).
NTSTATUS StartDma(CardContext& context);
// Drops one start; the last one stops the engine. Harmless at count 0.
void StopDma(CardContext& context);

// Writes the buffer configuration of the working block to the card: block size to 0x10, loopback to bit 3 of
// 0xAC, and re-points the channel buffers.
void ApplyBufferConfiguration(CardContext& context);

// Stops the DMA of every card (card-number order, at most 8), applies the new block size and loopback to all,
// restarts each card's DMA to its former start count. The values are stored in every card's configuration
// block; a card whose hardware is not good (reduced state) keeps its registers untouched. kCardGood, or
// kCardDmaDidNotStart when a card's DMA did not come back.
int ChangeBufferSizeForAllCards(DriverGlobals& driver, ULONG dmaNumBlocks, ULONG dmaLoopback);

// Waits `ms` milliseconds: sleeps below DISPATCH_LEVEL, busy-waits on the tick count at or above it.
void DelayMs(ULONG ms);

}  // namespace corvelmk
