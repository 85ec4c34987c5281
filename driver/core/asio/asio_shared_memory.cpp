// Memory shared with a client: the shared info block (command 2), which lists every channel pair with its
// handle and name, and the client's copy of the block-size table (command 23). Each is a common buffer of the
// first card's DMA adapter mapped into the client's process; it goes when the client closes, when the client
// asks for a new one, or when that card goes.
#include "driver/core/asio/asio_internal.h"
#include "driver/core/context/card_instance.h"
#include "driver/platform/mm/user_mapping.h"
#include "shared/asio_wire.h"

namespace corvelmk {
namespace {

namespace info = cvwire::asio::shared_info;

// With the sizes the tests show (24-byte header, 56-byte entries), a block listing 6 record and 8
// play pairs is 24 + 56 * 14 = 808 bytes.
constexpr ULONG kInfoHeaderBytes = info::kHeaderSize;
constexpr ULONG kInfoEntryBytes = info::kEntrySize;
constexpr ULONG kTableBytes = cvwire::asio::block_table::kTableBytes;
// The copy loop in MapBlockSizeTable writes kBlockSizeEntries words, so it fills exactly the table
// the wire format describes only while these two counts agree.
static_assert(cvwire::asio::block_table::kEntryCount == kBlockSizeEntries);

// A common buffer of `length` bytes from the first card's adapter, mapped into the process. 14 (no memory),
// 1450 (no mapping) or 232 (no card to take it from).
ULONG Allocate(SharedMemory& memory, ULONG length, ULONG processId) {
    CardContext* cards[kAsioMaxUnitCards];
    // Only the first listed card's adapter is used. The short-circuit keeps cards[0] from being
    // read when ListCards found no card.
    if (ListCards(cards) == 0 || cards[0]->card == nullptr || cards[0]->card->dmaAdapter == nullptr) {
        return kAsioNoChannelList;
    }
    PDMA_ADAPTER adapter = cards[0]->card->dmaAdapter;
    // The record is built in a local, so the caller's `memory` is overwritten only on success and
    // is left as it was on every failure.
    SharedMemory made{};
    made.adapter = adapter;
    made.card = cards[0];
    made.length = length;
    made.processId = processId;
    made.kernelAddress = adapter->DmaOperations->AllocateCommonBuffer(adapter, length, &made.logical, FALSE);
    if (made.kernelAddress == nullptr) return kAsioNoMemory;
    // Zeroing means every byte the writers below skip, such as the rest of a short name field,
    // reads as zero in the client.
    RtlZeroMemory(made.kernelAddress, length);
    if (!NT_SUCCESS(MmMapCommonBufferIntoProcess(processId, made.kernelAddress, length, &made.userAddress))) {
        // The mapping failed and `made` is discarded, so the buffer is freed here or it would be
        // lost.
        adapter->DmaOperations->FreeCommonBuffer(adapter, length, made.logical, made.kernelAddress, FALSE);
        return kAsioNoResources;
    }
    memory = made;
    return kAsioOk;
}

// The name is copied up to kNameBytes or its first zero, with no terminator written. The zeroed
// buffer from Allocate supplies one when the name is shorter.
void WriteEntry(UCHAR* at, const ChannelPair& pair) {
    PutU32(at + info::kEntryDirection, static_cast<ULONG>(pair.direction));
    PutU32(at + info::kEntryChannelId, pair.asioIdentifier);
    PutU64(at + info::kEntryHandle, pair.asioHandle);
    // Each pair is reported as two channels, the left and the right of one ring.
    PutU32(at + info::kEntryChannels, 2);
    for (ULONG i = 0; i < info::kNameBytes && pair.name[i] != 0; ++i) {
        at[info::kEntryName + i] = static_cast<UCHAR>(pair.name[i]);
    }
}

}  // namespace

// The record is empty when kernelAddress is null, so a second call does nothing. The process
// mapping is removed before the buffer is freed, and the record is reset so that its card no
// longer matches in FreeSharedMemoryOfCard.
void FreeSharedMemory(SharedMemory& memory) {
    if (memory.kernelAddress == nullptr) return;
    if (memory.userAddress != 0) {
        (void)MmUnmapCommonBufferFromProcess(memory.processId, memory.userAddress, memory.kernelAddress);
    }
    memory.adapter->DmaOperations->FreeCommonBuffer(memory.adapter, memory.length, memory.logical,
                                                    memory.kernelAddress, FALSE);
    memory = SharedMemory{};
}

// Frees only the blocks whose buffer came from this card's adapter. A block allocated from another
// card stays mapped.
void FreeSharedMemoryOfCard(AsioClient& client, const CardContext& context) {
    if (client.infoBlock.card == &context) FreeSharedMemory(client.infoBlock);
    if (client.sizeTable.card == &context) FreeSharedMemory(client.sizeTable);
}

ULONG MapSharedInfo(AsioCall& call) {
    AsioClient& client = *call.client;
    // A nonzero word at input offset 8 forces a new block even when one exists. The tests show the
    // old user address is no longer readable afterwards.
    const bool rebuild = GetU32(call.in + 8) != 0;
    if (client.infoBlock.kernelAddress == nullptr || rebuild) {
        // With no pairs at all, the existing block, if any, is kept and the client gets
        // kAsioNoChannelList.
        if (g_asio->inputPairs + g_asio->outputPairs == 0) return kAsioNoChannelList;
        const ULONG entries = static_cast<ULONG>(g_asio->inputPairs + g_asio->outputPairs);
        SharedMemory block{};
        const ULONG result = Allocate(block, kInfoHeaderBytes + kInfoEntryBytes * entries, client.processId);
        if (result != kAsioOk) return result;
        auto* bytes = static_cast<UCHAR*>(block.kernelAddress);
        ULONG written = 0;
        // Record pairs go first and play pairs second, so entries 0 to inputPairs-1 are the inputs
        // that the header's two pointers split on. The `written < entries` guard stops writes from
        // going past the block's length.
        for (LONG direction : {static_cast<LONG>(kPairRecord), static_cast<LONG>(kPairPlay)}) {
            for (LIST_ENTRY* at = g_asio->channels.Flink; at != &g_asio->channels && written < entries; at = at->Flink) {
                const ChannelPair* pair = CONTAINING_RECORD(at, ChannelPair, asioLink);
                if (pair->direction != direction) continue;
                WriteEntry(bytes + kInfoHeaderBytes + kInfoEntryBytes * written++, *pair);
            }
        }
        // The header holds the two counts, then the client's own addresses of the first record
        // entry and the first play entry. With 6 record pairs the play list starts at user + 24 +
        // 6 * 56.
        PutU32(bytes, static_cast<ULONG>(g_asio->inputPairs));
        PutU32(bytes + 4, static_cast<ULONG>(g_asio->outputPairs));
        PutU64(bytes + 8, block.userAddress + kInfoHeaderBytes);
        PutU64(bytes + 16, block.userAddress + kInfoHeaderBytes + kInfoEntryBytes * static_cast<ULONG>(g_asio->inputPairs));
        // The old block is freed only after the new one is complete, so a failed allocation leaves
        // the client its previous block.
        FreeSharedMemory(client.infoBlock);
        client.infoBlock = block;
    }
    PutU64(call.out, client.infoBlock.userAddress);
    call.bytes = 8;
    return kAsioOk;
}

ULONG MapBlockSizeTable(AsioCall& call) {
    AsioClient& client = *call.client;
    // The table is made once per client and never refreshed. Later changes to the card's table
    // reach the client only after this block is freed.
    if (client.sizeTable.kernelAddress == nullptr) {
        SharedMemory table{};
        const ULONG result = Allocate(table, kTableBytes, client.processId);
        // Unlike the info block, having no card answers kAsioNoResources here.
        if (result != kAsioOk) return result == kAsioNoChannelList ? kAsioNoResources : result;
        auto* bytes = static_cast<UCHAR*>(table.kernelAddress);
        // The values come from the card the buffer was taken from, which is the first card, at 4
        // bytes per entry.
        for (int i = 0; i < kBlockSizeEntries; ++i) PutU32(bytes + 4 * i, table.card->blockSizeTable[i]);
        client.sizeTable = table;
    }
    // Output layout: the entry count at 0, the table's user address at 4, and the first and last
    // block sizes at 12 and 16. With 127 entries, a first size of 32 and a step of 16, the last is
    // 32 + 16 * 126 = 2048.
    PutU32(call.out, kBlockSizeEntries);
    PutU64(call.out + 4, client.sizeTable.userAddress);
    PutU32(call.out + 12, kBlockSizeFirst);
    PutU32(call.out + 16, kBlockSizeFirst + kBlockSizeStep * (kBlockSizeEntries - 1));
    call.bytes = 20;
    return kAsioOk;
}

}  // namespace corvelmk
