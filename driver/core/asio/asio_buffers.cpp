// A client's buffers: the size negotiation with the DMA block size that every card shares, the buffer records
// that point into the client's mapping of each card's ring, start and stop of the attached pairs, and output
// ready.
#include "driver/audio/pairs/pair_operations.h"
#include "driver/core/asio/asio_internal.h"
#include "driver/core/asio/asio_time.h"
#include "driver/core/context/card_instance.h"
#include "driver/core/context/result_codes.h"
#include "driver/core/hardware/hardware_start.h"

namespace corvelmk {
namespace {

constexpr ULONG kBufferRecordBytes = 24;
constexpr ULONG kDmaBlockMask = 0x1FE;
constexpr ULONG kDefaultDmaBlock = 16;

ULONG CurrentDmaBlock() {
    CardContext* cards[kAsioMaxUnitCards];
    if (ListCards(cards) == 0) return kDefaultDmaBlock;
    return cards[0]->workingBlock.get(cvwire::cfg::kDmaNumBlocks) & kDmaBlockMask;
}

ULONG DmaBlockFor(ULONG size) { return 2 * size / kAsioBufferGranularity; }

// Pairs of the card that streams other than low-latency clients hold open.
LONG OtherOpenPairs(const CardContext& context) {
    LONG own = 0;
    for (LONG i = 0; context.dmaEngine != nullptr && i < context.dmaEngine->pairCount; ++i) {
        const ChannelPair* pair = context.dmaEngine->pairs[i];
        if (pair->open != 0 && pair->asioClient != nullptr) ++own;
    }
    return context.openPairs - own;
}

// Someone besides `client` depends on the DMA block size as it is: another client's buffers, or an open
// stream on any card.
bool OtherHolder(const AsioClient& client) {
    for (LIST_ENTRY* at = g_asio->clients.Flink; at != &g_asio->clients; at = at->Flink) {
        const AsioClient* other = CONTAINING_RECORD(at, AsioClient, link);
        if (other != &client && other->holdsBlockSize != 0) return true;
    }
    CardContext* cards[kAsioMaxUnitCards];
    const LONG count = ListCards(cards);
    for (LONG c = 0; c < count; ++c) {
        if (OtherOpenPairs(*cards[c]) > 0) return true;
    }
    return false;
}

// The index of the pair's channel `side` among the client's channels of its direction.
LONG ChannelIndex(const AsioClient& client, const ChannelPair& pair, LONG side) {
    ChannelPair* pairs[kAsioMaxPairs];
    const LONG count = UnitPairs(client, pair.direction, pairs, kAsioMaxPairs);
    for (LONG i = 0; i < count; ++i) {
        if (pairs[i] == &pair) return 2 * i + side;
    }
    return -1;
}

void WriteBufferRecord(UCHAR* at, const AsioClient& client, const ChannelPair& pair, LONG side) {
    const ClientUnit& unit = *client.unit;
    const ULONGLONG base = unit.dmaUserAddress[UnitCardIndex(unit, pair.card)];
    const ULONGLONG length = pair.engine->ringLength;
    const ULONGLONG area = base + 4 * (static_cast<ULONGLONG>(pair.dmaChannel + side) * length);
    PutU32(at, pair.direction == kPairRecord ? 1 : 0);
    PutU32(at + 4, static_cast<ULONG>(ChannelIndex(client, pair, side)));
    PutU64(at + 8, area);
    PutU64(at + 16, area + 4 * (length / 2));
}

// The DMA block size of every card for a client's buffers. The cards' stored blocks keep the user's setting:
// it is what the release of the last unit goes back to.
bool ChangeBlockForClients(ULONG dmaBlock) {
    CardContext* cards[kAsioMaxUnitCards];
    if (ListCards(cards) == 0) return false;
    const ULONG loopback = cards[0]->workingBlock.get(cvwire::cfg::kDmaLoopback);
    ULONG stored[kMaxCards] = {};
    int count = 0;
    for (CardInstance* card = g_driver->cardList; card != nullptr && count < kMaxCards; card = card->next, ++count) {
        if (card->context != nullptr && card->context->storedBlock != nullptr) {
            stored[count] = card->context->storedBlock->get(cvwire::cfg::kDmaNumBlocks);
        }
    }
    const int result = ChangeBufferSizeForAllCards(*g_driver, dmaBlock, loopback);
    count = 0;
    for (CardInstance* card = g_driver->cardList; card != nullptr && count < kMaxCards; card = card->next, ++count) {
        if (card->context != nullptr && card->context->storedBlock != nullptr) {
            card->context->storedBlock->set(cvwire::cfg::kDmaNumBlocks, stored[count]);
        }
    }
    return result == kCardGood;
}

}  // namespace

ULONG CurrentBufferSize() { return RingLengthFor(CurrentDmaBlock()) / 2; }

BOOLEAN UnitAcceptsSize(const AsioClient& client, ULONG size) {
    if (size % kAsioBufferGranularity != 0 || size < kAsioMinBufferSize || size > kAsioMaxBufferSize) return FALSE;
    return DmaBlockFor(size) == CurrentDmaBlock() || !OtherHolder(client) ? TRUE : FALSE;
}

ULONG CreateBuffers(AsioCall& call) {
    AsioClient& client = *call.client;
    const ULONG count = GetU32(call.in + 8);
    const ULONG size = GetU32(call.in + 12);
    if (count == 0 || static_cast<ULONGLONG>(call.outLength) < static_cast<ULONGLONG>(count) * kBufferRecordBytes) {
        return kAsioSizeCheck;
    }
    if (client.unit == nullptr || client.state != kClientReady) return kAsioNoChannelList;
    if (!UnitAcceptsSize(client, size)) return kAsioBadSize;
    DisposeBuffers(client);
    if (DmaBlockFor(size) != CurrentDmaBlock() && !ChangeBlockForClients(DmaBlockFor(size))) return kAsioNoResources;
    client.holdsBlockSize = 1;
    client.bufferSize = size;
    client.buffersCreated = 1;
    const ClientUnit& unit = *client.unit;
    ULONG written = 0;
    for (LONG i = 0; i < unit.pairCount && written < count; ++i) {
        for (LONG side = 0; side < 2 && written < count; ++side) {
            WriteBufferRecord(call.out + kBufferRecordBytes * written++, client, *unit.pairs[i], side);
        }
    }
    call.bytes = kBufferRecordBytes * written;
    return kAsioOk;
}

void DisposeBuffers(AsioClient& client) {
    StopClient(client);
    client.buffersCreated = 0;
    client.holdsBlockSize = 0;
    client.outputReadyEarly = 0;
    client.outputPending = 0;
}

ULONG StartClient(AsioClient& client) {
    ClientUnit* unit = client.unit;
    if (unit == nullptr) return kAsioNoChannelList;
    if (client.buffersCreated == 0) return kAsioNoBuffers;
    if (client.running != 0) return kAsioOk;
    // A card whose DMA serves none of the client's pairs may stand still (its DMA stops with its last stream):
    // only the cards the client has pairs on count for the block, every card when it has none.
    KIRQL irql = LockLists();
    unit->signallingCount = 0;
    for (LONG c = 0; c < kAsioMaxUnitCards; ++c) {
        unit->blockReached[c] = 0;
        unit->signalling[c] = c < unit->cardCount && (unit->pairCount == 0 || AttachedOn(client, *unit->cards[c]) > 0);
        unit->signallingCount += unit->signalling[c];
    }
    unit->reachedCount = 0;
    UnlockLists(irql);
    client.threadPriority = client.priority < kAsioPriorityCeiling ? client.priority : kAsioPriorityCeiling;
    LONG failed = 0;
    for (LONG i = 0; i < unit->pairCount; ++i) {
        ChannelPair& pair = *unit->pairs[i];
        const LONG started = pair.direction == kPairRecord ? RunCapturePair(pair) : PrefillPlay(pair);
        if (started == kCardDmaDidNotStart) failed = 1;
    }
    irql = LockLists();
    client.running = 1;
    unit->stopped = 0;
    client.samplePosition = 0;
    client.bufferIndex = 0;
    client.outputPending = 0;
    client.timeStamp = AsioTimeNs();
    client.lastNotifiedRate = NotifiedRate(client);
    client.rateChanged = 0;
    UnlockLists(irql);
    if (failed != 0) {
        StopClient(client);
        return kAsioNoResources;
    }
    return kAsioOk;
}

void StopClient(AsioClient& client) {
    ClientUnit* unit = client.unit;
    if (client.running == 0 || unit == nullptr) return;
    const KIRQL irql = LockLists();
    client.running = 0;
    unit->stopped = 1;
    UnlockLists(irql);
    for (LONG i = 0; i < unit->pairCount; ++i) {
        ChannelPair& pair = *unit->pairs[i];
        if (pair.direction == kPairRecord) {
            StopRecord(pair);
        } else {
            StopPlay(pair);
        }
    }
    client.threadPriority = kAsioStoppedPriority;
}

ULONG OutputReady(AsioClient& client) {
    if (client.buffersCreated == 0) return kAsioNotCreated;
    if (client.running == 0) {
        client.outputReadyEarly = 1;
        return kAsioOk;
    }
    const KIRQL irql = LockLists();
    // The client hands the half it was told to process back; the ring plays it where it lies, so nothing is
    // pumped for the direct pairs. An output ready with no notification outstanding is counted as skipped.
    if (client.outputPending != 0) {
        client.outputPending = 0;
    } else {
        ++client.skippedToggles;
    }
    UnlockLists(irql);
    return kAsioOk;
}

}  // namespace corvelmk
