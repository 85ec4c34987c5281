// The driver-wide lists of the Asio protocol: open files, clients, units and the channel pairs of every card,
// with the handles that clients name clients and pairs by. Handles are counted tokens, never addresses: a
// forged or stale one finds nothing.
#include "driver/core/asio/asio_internal.h"
#include "driver/core/context/card_instance.h"
#include "shared/asio_wire.h"
#include "driver/core/asio/asio_protocol.h"

namespace corvelmk {

// Null until InitAsioProtocol succeeds and again after ShutdownAsioProtocol; every function here
// that can run before or after those checks it first.
AsioState* g_asio = nullptr;

namespace {

// Client handles and channel handles come from separate ranges, so one is never taken for the other.
constexpr ULONGLONG kFirstClientHandle = 0x00A5000000000001ull;
// Channel handles count up from here and are never handed out twice: the first listed pair gets
// 0x10000001, the next 0x10000002, and unlisting never lowers the counter, so a handle held after
// its pair went finds nothing.
constexpr ULONGLONG kFirstChannelHandle = 0x10000001ull;
constexpr ULONGLONG kLastChannelHandle = 0xFFFFFFFFull;  // channel handles travel as 32-bit words

ULONG ChannelIdentifier(const CardContext& context, const ChannelPair& pair, LONG channel) {
    const ULONG group = static_cast<ULONG>(pair.group != nullptr ? pair.group->index : 0);
    return cvwire::AsioChannelId(static_cast<ULONG>(context.cardNumber), group, static_cast<ULONG>(pair.direction),
                                 static_cast<ULONG>(channel));
}

void ListPair(ChannelPair& pair) {
    // A pair that already has a handle is left as it is, so listing a card twice adds nothing;
    // once the counter passes the 32-bit limit, no further pair is listed and its handle stays 0.
    if (pair.asioHandle != 0 || g_asio->nextChannelHandle > kLastChannelHandle) return;
    pair.asioHandle = g_asio->nextChannelHandle++;
    pair.asioIdentifier = ChannelIdentifier(*pair.card, pair, pair.channel);
    pair.asioClient = nullptr;
    InsertTailList(&g_asio->channels, &pair.asioLink);
    // Each pair counts as two channels in its direction: listing one record pair adds 1 to
    // inputPairs and 2 to inputChannels.
    if (pair.direction == kPairRecord) {
        ++g_asio->inputPairs;
        g_asio->inputChannels += 2;
    } else {
        ++g_asio->outputPairs;
        g_asio->outputChannels += 2;
    }
}

// A handle of 0 marks a pair that is not on the channel list, so a second unlist does nothing and
// the counts are not lowered twice.
void UnlistPair(ChannelPair& pair) {
    if (pair.asioHandle == 0) return;
    RemoveEntryList(&pair.asioLink);
    pair.asioHandle = 0;
    if (pair.direction == kPairRecord) {
        --g_asio->inputPairs;
        g_asio->inputChannels -= 2;
    } else {
        --g_asio->outputPairs;
        g_asio->outputChannels -= 2;
    }
}

}  // namespace

// The configuration mutex lives in the driver globals, so these need g_driver; a kernel mutex may
// be taken again by the thread that owns it, which lets a command that holds it call code that
// locks it too.
void LockConfig() { KeWaitForSingleObject(&g_driver->configMutex, Executive, KernelMode, FALSE, nullptr); }
void UnlockConfig() { KeReleaseMutex(&g_driver->configMutex, FALSE); }

// Built byte by byte, so the input needs no alignment: bytes 01 02 03 04 give 0x04030201.
ULONG GetU32(const UCHAR* at) {
    return static_cast<ULONG>(at[0]) | static_cast<ULONG>(at[1]) << 8 | static_cast<ULONG>(at[2]) << 16 |
           static_cast<ULONG>(at[3]) << 24;
}

ULONGLONG GetU64(const UCHAR* at) { return GetU32(at) | static_cast<ULONGLONG>(GetU32(at + 4)) << 32; }

void PutU32(UCHAR* at, ULONG value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<UCHAR>(value >> (8 * i));
}

void PutU64(UCHAR* at, ULONGLONG value) {
    PutU32(at, static_cast<ULONG>(value));
    PutU32(at + 4, static_cast<ULONG>(value >> 32));
}

// Any result with no case here, such as kAsioBadPriority, completes as STATUS_UNSUCCESSFUL; three
// results share one status.
NTSTATUS AsioResultStatus(ULONG result) {
    switch (result) {
        case kAsioOk: return STATUS_SUCCESS;
        case 1: return static_cast<NTSTATUS>(0xC00000AF);
        case 6: return static_cast<NTSTATUS>(0xC0000008);
        case 14: return static_cast<NTSTATUS>(0xC0000087);
        case 21: return static_cast<NTSTATUS>(0xC00000A3);
        case 24: return static_cast<NTSTATUS>(0xC0000004);
        case 32: return static_cast<NTSTATUS>(0xC0000043);
        case 55: return static_cast<NTSTATUS>(0xC00000C0);
        case 87: return STATUS_INVALID_PARAMETER;
        case 101:
        case 106:
        case 2404: return static_cast<NTSTATUS>(0xC0000108);
        case 120: return static_cast<NTSTATUS>(0xC0000002);
        case 232: return static_cast<NTSTATUS>(0xC00000D9);
        case 487: return static_cast<NTSTATUS>(0xC0000018);
        case 1009: return static_cast<NTSTATUS>(0xC000014C);
        case 1056: return static_cast<NTSTATUS>(0xC000010E);
        case 1450: return STATUS_INSUFFICIENT_RESOURCES;
        default: return STATUS_UNSUCCESSFUL;
    }
}

KIRQL LockLists() {
    KIRQL irql;
    KeAcquireSpinLock(&g_asio->listLock, &irql);
    return irql;
}

void UnlockLists(KIRQL irql) { KeReleaseSpinLock(&g_asio->listLock, irql); }

AsioClient* FindClient(ULONGLONG handle, ULONG processId, PFILE_OBJECT file) {
    for (LIST_ENTRY* at = g_asio->clients.Flink; at != &g_asio->clients; at = at->Flink) {
        AsioClient* client = CONTAINING_RECORD(at, AsioClient, link);
        // The search stops at the first record with this handle: if another process or file opened
        // it, the answer is null.
        if (client->handle == handle) {
            return client->processId == processId && client->file == file ? client : nullptr;
        }
    }
    return nullptr;
}

ChannelPair* FindChannel(ULONGLONG handle) {
    // Unlisted pairs hold handle 0, so 0 must never match.
    if (handle == 0) return nullptr;
    for (LIST_ENTRY* at = g_asio->channels.Flink; at != &g_asio->channels; at = at->Flink) {
        ChannelPair* pair = CONTAINING_RECORD(at, ChannelPair, asioLink);
        if (pair->asioHandle == handle) return pair;
    }
    return nullptr;
}

LONG ListCards(CardContext* (&cards)[kAsioMaxUnitCards]) {
    LONG count = 0;
    if (g_driver == nullptr) return 0;
    for (CardInstance* card = g_driver->cardList; card != nullptr && count < kAsioMaxUnitCards; card = card->next) {
        // Only a card whose pairs are listed serves low-latency clients.
        CardContext* context = card->context;
        // A card counts only if its first DMA pair has a handle, that is, once AddCardToAsioLists
        // has listed its pairs; cards past kAsioMaxUnitCards are not reached.
        if (context == nullptr || context->dmaEngine == nullptr || context->dmaEngine->pairCount == 0 ||
            context->dmaEngine->pairs[0]->asioHandle == 0) {
            continue;
        }
        cards[count++] = context;
    }
    return count;
}

NTSTATUS InitAsioProtocol() {
    // A second initialisation is refused and leaves the existing lists as they are.
    if (g_asio != nullptr) return STATUS_INVALID_DEVICE_STATE;
    auto* state = static_cast<AsioState*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(AsioState), kTagAsioState));
    if (state == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(state, sizeof(AsioState));
    KeInitializeSpinLock(&state->listLock);
    InitializeListHead(&state->files);
    InitializeListHead(&state->clients);
    InitializeListHead(&state->units);
    InitializeListHead(&state->channels);
    state->nextClientHandle = kFirstClientHandle;
    state->nextChannelHandle = kFirstChannelHandle;
    g_asio = state;
    return STATUS_SUCCESS;
}

void ShutdownAsioProtocol() {
    if (g_asio == nullptr) return;
    // The mutex is in g_driver, so without it the lists are walked unlocked.
    if (g_driver != nullptr) LockConfig();
    while (!IsListEmpty(&g_asio->clients)) {
        // CloseClient takes the record off the list, which is what lets this loop end.
        CloseClient(CONTAINING_RECORD(g_asio->clients.Flink, AsioClient, link));
    }
    // Files still open keep their file objects; their later requests find no protocol and no context.
    while (!IsListEmpty(&g_asio->files)) {
        AsioFile* file = CONTAINING_RECORD(RemoveHeadList(&g_asio->files), AsioFile, link);
        CancelPendingReads(file->reads);
        // Clearing FsContext makes FileContextOf find no context for the file's later requests.
        if (file->file != nullptr) file->file->FsContext = nullptr;
        ExFreePoolWithTag(file, kTagAsioFile);
    }
    while (!IsListEmpty(&g_asio->channels)) {
        UnlistPair(*CONTAINING_RECORD(g_asio->channels.Flink, ChannelPair, asioLink));
    }
    if (g_driver != nullptr) UnlockConfig();
    ExFreePoolWithTag(g_asio, kTagAsioState);
    g_asio = nullptr;
}

void AddCardToAsioLists(CardInstance& card) {
    CardContext* context = card.context;
    if (g_asio == nullptr || context == nullptr) return;
    LockConfig();
    // The order is configuration mutex first, then list spin lock; ListPair runs at raised IRQL
    // and only touches non-paged records.
    const KIRQL irql = LockLists();
    // Record pairs of every group go before play pairs, so a card's entries on the channel list
    // are its record pairs, then its play pairs.
    for (LONG direction : {static_cast<LONG>(kPairRecord), static_cast<LONG>(kPairPlay)}) {
        for (ChannelGroup& group : context->groups) {
            const LONG count = direction == kPairRecord ? group.recordCount : group.playCount;
            for (LONG i = 0; i < count; ++i) {
                ChannelPair* pair = direction == kPairRecord ? group.record[i] : group.play[i];
                if (pair != nullptr) ListPair(*pair);
            }
        }
    }
    UnlockLists(irql);
    UnlockConfig();
}

void RemoveCardFromAsioLists(CardInstance& card) {
    CardContext* context = card.context;
    if (g_asio == nullptr || context == nullptr) return;
    LockConfig();
    for (LIST_ENTRY* at = g_asio->clients.Flink; at != &g_asio->clients; at = at->Flink) {
        AsioClient* client = CONTAINING_RECORD(at, AsioClient, link);
        // ReleaseUnit runs first and detaches the unit's channels, so no unit still holds a pair
        // of this card when the pairs are unlisted below.
        if (client->unit != nullptr && UnitCardIndex(*client->unit, context) >= 0) ReleaseUnit(*client);
        FreeSharedMemoryOfCard(*client, *context);
    }
    const KIRQL irql = LockLists();
    // Every DMA pair of the card is unlisted; pairs that were never listed have handle 0 and are
    // skipped by UnlistPair.
    for (LONG i = 0; context->dmaEngine != nullptr && i < context->dmaEngine->pairCount; ++i) {
        UnlistPair(*context->dmaEngine->pairs[i]);
    }
    UnlockLists(irql);
    UnlockConfig();
}

}  // namespace corvelmk
