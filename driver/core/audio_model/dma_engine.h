// The card's one DMA engine: the ring all pairs play and record through, its three states and the list of
// every pair of the card. Its state changes and position cache are in engine_control.h, the pair operations
// that drive it in pair_operations.h.
#pragma once

#include "driver/platform/wdm.h"

namespace corvelmk {

struct CardContext;
struct ChannelPair;
struct SyncGroup;

constexpr ULONG kTagDmaEngine = PoolTag("UNIE");

// Six record and eight play pairs per card.
constexpr int kCardPairs = 14;

enum DmaEngineState : LONG { kEngineStopped = 0, kEngineHalted = 1, kEngineRunning = 2 };

// The engine's bits in the bus flags register 0xC4.
constexpr ULONG kEngineBits = 0x3;

// Frames per channel area of the ring: 16 x the "DmaNumBlocks" setting without its lowest bit and anything
// above bit 8 (16 gives 256).
constexpr ULONG RingLengthFor(ULONG dmaNumBlocks) { return 16 * (dmaNumBlocks & 0x1FE); }

struct DmaEngine {
    CardContext* card;
    SyncGroup* syncGroup;
    ULONG ringLength;  // L, frames per channel area
    LONG mode;         // the "StartStopMode" setting, 0-2
    LONG openPairs;
    LONG streamUsers;  // pairs started by clients
    LONG runCount;     // pairs in the run state
    LONG state;        // DmaEngineState
    // Position cache of one pump.
    LONG snapshot;
    LONG positionRead;
    ULONG hardwarePosition;
    ULONG lastPosition;
    LONG advance;
    LONG advanceComputed;
    // Written by the block service: the frame the card reports as current (0 or L/2), and its two busy words
    // (the stream pump, the low-latency client signalling), which an engine start waits to see clear.
    volatile ULONG cardPosition;
    volatile LONG serviceBusy[2];
    LONG engineSlot;   // register slot of register 0xC4
    ULONG engineBits;  // kEngineBits
    LONG pairCount;
    ChannelPair* pairs[kCardPairs];  // every pair of the card, in creation order
};

// Creates the engine (stopped, ring length and mode from the working block) into `context.dmaEngine`, bound
// to the card's SyncGroup.
BOOLEAN CreateDmaEngine(CardContext& context);
void DestroyDmaEngine(CardContext& context);
// Sets the ring length for `dmaNumBlocks` and points every pair's ring start (and its ring and silence
// positions) at the first word of its first channel area, with a whole area to its wrap. A pair whose areas
// (two, or an open stream's channels) do not fit into the card's DMA buffer gets no ring start: it cannot be
// opened, and the pump moves nothing for it, so nothing can write past the buffer.
void PlaceEngineRing(CardContext& context, ULONG dmaNumBlocks);
// Adds `pair` to the engine's list; FALSE when the list is full.
BOOLEAN AddEnginePair(DmaEngine& engine, ChannelPair& pair);

}  // namespace corvelmk
