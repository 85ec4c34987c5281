// The multi-card unit of a client: every card as a member with its DMA buffer mapped into the client, the
// clock-source list of all members, and the channel pairs the client attached. Releasing the last unit gives
// every card its stored configuration and DMA block size back.
#include "driver/audio/pairs/pair_operations.h"
#include "driver/core/asio/asio_internal.h"
#include "driver/core/asio/asio_protocol.h"
#include "driver/core/hardware/hardware_start.h"
#include "driver/core/settings/card_settings.h"
#include "driver/platform/mm/user_mapping.h"

namespace corvelmk {
namespace {

constexpr CHAR kCardPrefix[] = "Card ";

// The clock words a first unit takes from the cards' stored blocks into their working sets.
const cvwire::ConfigField* const kClockWords[] = {
    &cvwire::cfg::kSyncBusMaster,  &cvwire::cfg::kSyncBusClock,     &cvwire::cfg::kClockMode,
    &cvwire::cfg::kRestrictedRateMin, &cvwire::cfg::kRestrictedRateMax, &cvwire::cfg::kDefaultRate,
    &cvwire::cfg::kKeepLastRate,   &cvwire::cfg::kPrefCsrc,         &cvwire::cfg::kClockSwitchMode,
    &cvwire::cfg::kWcTerm,         &cvwire::cfg::kWcMode,
};

// Without a stored block, the working set is left as it is. BuildUnit calls this only for the
// first unit, so later units find the clock configuration the first one set up.
void CopyClockWords(CardContext& context) {
    if (context.storedBlock == nullptr) return;
    for (const cvwire::ConfigField* field : kClockWords) context.workingBlock.set(*field, context.storedBlock->get(*field));
    for (const cvwire::ConfigField& field : cvwire::cfg::kCsrcSynced) {
        context.workingBlock.set(field, context.storedBlock->get(field));
    }
}

// "Card 2 " + the source's name when the unit has several cards.
void NameClock(AsioClockEntry& entry, const ClockSource& source, LONG cardCount) {
    const CHAR* name = source.index == kInternalClockSource ? source.name : source.externalName;
    ULONG at = 0;
    if (cardCount > 1) {
        for (ULONG i = 0; kCardPrefix[i] != 0; ++i) entry.name[at++] = kCardPrefix[i];
        // There is a single digit per card index: card index 1 gives "Card 2 ".
        entry.name[at++] = static_cast<CHAR>('1' + entry.card);
        entry.name[at++] = ' ';
    }
    // The source name is cut at kAsioClockNameChars characters in all, prefix included, and a
    // terminator follows at the stop position.
    for (ULONG i = 0; i < static_cast<ULONG>(kClockNameBytes) && name[i] != 0 && at < kAsioClockNameChars; ++i) {
        entry.name[at++] = name[i];
    }
    entry.name[at] = 0;
}

// Entries run card by card, then by source slot. Empty slots are skipped and the list stops
// growing at kAsioMaxClockEntries. An entry that comes out unnamed is overwritten by the next one
// because clockCount does not advance.
void BuildClockList(ClientUnit& unit) {
    for (LONG c = 0; c < unit.cardCount; ++c) {
        for (LONG s = 0; s < kClockSources; ++s) {
            const ClockSource* source = unit.cards[c]->clockSources[s];
            if (source == nullptr || unit.clockCount >= kAsioMaxClockEntries) continue;
            AsioClockEntry& entry = unit.clocks[unit.clockCount];
            entry.card = c;
            entry.source = s;
            entry.direction = 0;
            NameClock(entry, *source, unit.cardCount);
            // A source without a name is no source the client can choose.
            if (entry.name[0] != 0) ++unit.clockCount;
        }
    }
    const CardContext& first = *unit.cards[0];
    // The preferred source index is read from the first card's stored block, or from its working
    // block when none is stored. An index past the list falls back to 0: with 5 entries, a
    // preference of 7 selects entry 0.
    const ULONG preferred = first.storedBlock != nullptr ? first.storedBlock->get(cvwire::cfg::kAsioDefClkSrc)
                                                         : first.workingBlock.get(cvwire::cfg::kAsioDefClkSrc);
    unit.currentClock = preferred < static_cast<ULONG>(unit.clockCount) ? static_cast<LONG>(preferred) : 0;
}

// Slots that were never mapped are skipped and cleared slots stay zero. This makes the function
// usable on BuildUnit's partly mapped unit and harmless when called twice.
void UnmapCards(ClientUnit& unit, ULONG processId) {
    for (LONG c = 0; c < unit.cardCount; ++c) {
        if (unit.dmaUserAddress[c] == 0) continue;
        (void)MmUnmapCommonBufferFromProcess(processId, unit.dmaUserAddress[c], unit.cards[c]->dmaVirtualAddress);
        unit.dmaUserAddress[c] = 0;
    }
}

// Every card back to its stored configuration, and the stored DMA block size on all of them.
void RestoreCards() {
    // The cards listed now are restored, not the members the released unit had.
    CardContext* cards[kAsioMaxUnitCards];
    const LONG count = ListCards(cards);
    if (count == 0) return;
    // The block word is read before the stored blocks are applied, so the restore can tell whether
    // the block size moved.
    const ULONG before = cards[0]->workingBlock.get(cvwire::cfg::kDmaNumBlocks);
    for (LONG c = 0; c < count; ++c) {
        if (cards[c]->storedBlock != nullptr) ApplyConfigBlock(*cards[c], *cards[c]->storedBlock);
    }
    if (cards[0]->storedBlock == nullptr) return;
    const ULONG stored = cards[0]->storedBlock->get(cvwire::cfg::kDmaNumBlocks);
    // Only bits 1 to 8 of the word are compared. The buffer size of every card changes only when
    // those bits differ, and it uses the stored loopback word.
    if ((stored & 0x1FE) != (before & 0x1FE)) {
        (void)ChangeBufferSizeForAllCards(*g_driver, stored, cards[0]->storedBlock->get(cvwire::cfg::kDmaLoopback));
    }
}

// kPairAlreadyOpen maps to kAsioChannelTaken. Every other failure code maps to kAsioRateRefused.
ULONG PairFailure(LONG code) { return code == kPairAlreadyOpen ? kAsioChannelTaken : kAsioRateRefused; }

// The group's preference for the pair's direction is put back. A pair without a group keeps what
// it has, which is kNoClockPreference after AttachChannels.
void RestorePreference(ChannelPair& pair) {
    if (pair.group == nullptr) return;
    pair.clockPreference =
        pair.direction == kPairRecord ? pair.group->recordClockPreference : pair.group->playClockPreference;
}

// ClosePair's result is ignored. Clearing asioClient is what lets AttachChannels take the pair
// again.
void DetachPair(ChannelPair& pair) {
    (void)ClosePair(pair);
    RestorePreference(pair);
    pair.direct = 0;
    pair.asioClient = nullptr;
}

}  // namespace

// Only the first unit in the list is reported. The full clockCount is returned even when capacity
// is smaller, or when names is null, so a caller can learn the count alone.
LONG AsioUnitClockList(CHAR (*names)[32], LONG capacity) {
    if (g_asio == nullptr || g_driver == nullptr) return 0;
    LockConfig();
    LONG count = 0;
    if (!IsListEmpty(&g_asio->units)) {
        const ClientUnit& unit = *CONTAINING_RECORD(g_asio->units.Flink, ClientUnit, link);
        count = unit.clockCount;
        for (LONG i = 0; i < count && i < capacity && names != nullptr; ++i) {
            RtlZeroMemory(names[i], sizeof names[i]);
            // Each slot is zero-filled first, then up to 32 bytes of the name are copied.
            for (ULONG c = 0; c < sizeof names[i] && unit.clocks[i].name[c] != 0; ++c) names[i][c] = unit.clocks[i].name[c];
        }
    }
    UnlockConfig();
    return count;
}

LONG UnitCardIndex(const ClientUnit& unit, const CardContext* context) {
    for (LONG c = 0; c < unit.cardCount; ++c) {
        if (unit.cards[c] == context) return c;
    }
    return -1;
}

// The global channel list is walked in order and filtered by direction. Without a unit every
// card's pairs count; with one, only the pairs on its members. The walk stops at capacity.
LONG UnitPairs(const AsioClient& client, LONG direction, ChannelPair** pairs, LONG capacity) {
    LONG count = 0;
    for (LIST_ENTRY* at = g_asio->channels.Flink; at != &g_asio->channels && count < capacity; at = at->Flink) {
        ChannelPair* pair = CONTAINING_RECORD(at, ChannelPair, asioLink);
        if (pair->direction != direction) continue;
        if (client.unit != nullptr && UnitCardIndex(*client.unit, pair->card) < 0) continue;
        pairs[count++] = pair;
    }
    return count;
}

LONG AttachedOn(const AsioClient& client, const CardContext& context) {
    LONG count = 0;
    if (client.unit == nullptr) return 0;
    for (LONG i = 0; i < client.unit->pairCount; ++i) {
        if (client.unit->pairs[i]->card == &context) ++count;
    }
    return count;
}

// The unit starts zeroed and stopped, so SignalAsioBlock skips it until it is started. Each member
// card's DMA buffer is mapped into the client. If any mapping fails, the ones already made are
// undone and the unit is freed without ever being listed.
ULONG BuildUnit(AsioClient& client) {
    auto* unit = static_cast<ClientUnit*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ClientUnit), kTagAsioUnit));
    if (unit == nullptr) return kAsioNoMemory;
    RtlZeroMemory(unit, sizeof(ClientUnit));
    unit->client = &client;
    unit->stopped = 1;
    unit->cardCount = ListCards(unit->cards);
    // With no card the result is kAsioNoResources, and the mapping loop does not run.
    ULONG result = unit->cardCount == 0 ? kAsioNoResources : kAsioOk;
    for (LONG c = 0; result == kAsioOk && c < unit->cardCount; ++c) {
        CardContext& context = *unit->cards[c];
        if (context.dmaVirtualAddress == nullptr ||
            !NT_SUCCESS(MmMapCommonBufferIntoProcess(client.processId, context.dmaVirtualAddress, context.dmaLength,
                                                     &unit->dmaUserAddress[c]))) {
            unit->dmaUserAddress[c] = 0;
            result = kAsioNoResources;
        }
    }
    if (result != kAsioOk) {
        UnmapCards(*unit, client.processId);
        ExFreePoolWithTag(unit, kTagAsioUnit);
        return result;
    }
    // unitsBuilt counts live units and drops in ReleaseUnit. Only the first unit copies the stored
    // clock words into the working sets.
    if (g_asio->unitsBuilt == 0) {
        for (LONG c = 0; c < unit->cardCount; ++c) CopyClockWords(*unit->cards[c]);
    }
    BuildClockList(*unit);
    ++g_asio->unitsBuilt;
    // SignalAsioBlock walks the units at DPC level, so the unit is linked in, and the client given
    // its pointer, under the list lock.
    const KIRQL irql = LockLists();
    InsertTailList(&g_asio->units, &unit->link);
    client.unit = unit;
    UnlockLists(irql);
    client.state = kClientBuilding;
    return kAsioOk;
}

void ReleaseUnit(AsioClient& client) {
    // Stopping comes first so no block notifies during teardown. Buffers and channels go while
    // client.unit is still set, because DetachChannels does nothing without it.
    StopClient(client);
    DisposeBuffers(client);
    DetachChannels(client);
    ClientUnit* unit = client.unit;
    if (unit != nullptr) {
        // The unit is unlinked under the list lock before it is unmapped and freed, so the block
        // DPC never walks freed memory.
        const KIRQL irql = LockLists();
        RemoveEntryList(&unit->link);
        client.unit = nullptr;
        UnlockLists(irql);
        UnmapCards(*unit, client.processId);
        ExFreePoolWithTag(unit, kTagAsioUnit);
        // Releasing the last live unit gives every card its stored configuration and block size
        // back.
        if (--g_asio->unitsBuilt == 0) RestoreCards();
    }
    // These fields are reset even for a client that had no unit, leaving it released with no rate
    // or position.
    client.sampleRate = 0;
    client.samplePosition = 0;
    client.timeStamp = 0;
    client.bufferIndex = 0;
    client.limitsSet = 0;
    client.eventRate = 0;
    client.rateChanged = 0;
    client.state = kClientReleased;
}

// Handles are 32-bit words. The call is all-or-nothing for its own handles: on failure, the pairs
// it attached, those past `first`, are detached in reverse order, while earlier attachments stay.
ULONG AttachChannels(AsioClient& client, const UCHAR* handles, ULONG count) {
    ClientUnit* unit = client.unit;
    if (unit == nullptr) return kAsioNoChannelList;
    const LONG first = unit->pairCount;
    ULONG result = kAsioOk;
    for (ULONG i = 0; i < count && result == kAsioOk; ++i) {
        // A handle no pair has, or a pair off the unit's cards, gives kAsioUnknownChannel. A pair
        // held by any client (this one included), open for a stream, or arriving when the unit is
        // full gives kAsioChannelTaken.
        ChannelPair* pair = FindChannel(GetU32(handles + 4 * i));
        if (pair == nullptr || UnitCardIndex(*unit, pair->card) < 0) {
            result = kAsioUnknownChannel;
        } else if (pair->asioClient != nullptr || pair->open != 0 || unit->pairCount >= kAsioMaxPairs) {
            result = kAsioChannelTaken;
        } else {
            // The client reads and writes the ring itself: 32-bit words, two channels.
            const StreamFormat format{kFormatTagPcm, 2, client.sampleRate, 4, 8, 0, 0};
            ULONG rate = client.sampleRate;
            LONG code = 1;
            // The unit's pairs run on the unit's clock: no pair's own preference moves it.
            pair->clockPreference = kNoClockPreference;
            if (OpenPair(*pair, format, rate, code) == 0) {
                RestorePreference(*pair);
                result = PairFailure(code);
            } else {
                pair->direct = 1;
                pair->asioClient = &client;
                unit->pairs[unit->pairCount++] = pair;
            }
        }
    }
    if (result != kAsioOk) {
        while (unit->pairCount > first) DetachPair(*unit->pairs[--unit->pairCount]);
    }
    return result;
}

// Stops the client, then detaches every pair last-first. The unit itself and its card mappings
// stay.
void DetachChannels(AsioClient& client) {
    ClientUnit* unit = client.unit;
    if (unit == nullptr) return;
    StopClient(client);
    while (unit->pairCount > 0) DetachPair(*unit->pairs[--unit->pairCount]);
}

}  // namespace corvelmk
