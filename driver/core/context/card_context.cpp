// Construction and destruction of the card context, in the order the rest of the driver relies on: the lock and
// worker exist before anything can use them, the register slots before the hardware start, the DMA buffer
// before the interrupt path; destruction undoes whatever was built, so a context that stopped half-way is
// destroyed like a whole one.
#include "driver/core/context/card_context.h"

#include "driver/core/context/card_instance.h"
#include "driver/core/entry/card_services.h"
#include "driver/core/settings/card_settings.h"
#include "driver/core/control/handler_registration.h"
#include "driver/core/context/card_mixer_setup.h"
#include "driver/core/control/dma_buffer_requests.h"
#include "driver/platform/mm/dma.h"
#include "driver/platform/io/io_device.h"

namespace corvelmk {
namespace {

LONG g_contextCount = 0;

NTSTATUS AllocateDmaBuffer(CardInstance& card, CardContext& context) {
    PDEVICE_OBJECT pdo = ReferencePhysicalDevice(card.adapterDevice);
    if (pdo == nullptr) return STATUS_NO_MEMORY;
    DEVICE_DESCRIPTION description{};
    description.Version = DEVICE_DESCRIPTION_VERSION;
    description.Master = TRUE;
    description.Dma32BitAddresses = TRUE;
    description.InterfaceType = PCIBus;
    description.MaximumLength = kDmaBufferBytes;
    ULONG mapRegisters = 0;
    card.dmaAdapter = IoGetDmaAdapter(pdo, &description, &mapRegisters);
    ObDereferenceObject(pdo);
    if (card.dmaAdapter == nullptr) return STATUS_NO_MEMORY;

    PHYSICAL_ADDRESS logical{};
    PVOID buffer =
        card.dmaAdapter->DmaOperations->AllocateCommonBuffer(card.dmaAdapter, kDmaBufferBytes, &logical, FALSE);
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    card.dmaVirtualAddress = buffer;
    card.dmaLogicalAddress = static_cast<ULONGLONG>(logical.QuadPart);
    card.dmaLength = kDmaBufferBytes;
    context.dmaVirtualAddress = buffer;
    context.dmaLogicalAddress = card.dmaLogicalAddress;
    context.dmaLength = kDmaBufferBytes;
    return STATUS_SUCCESS;
}

void SetInterruptMasks(InterruptMasks& masks) {
    masks.cardBits = kStatusBlock | kStatusStart;
    masks.blockBit = kStatusBlock;
    masks.halfBit = kStatusHalf;
    masks.startBit = kStatusStart;
    masks.counted[0] = 1u << 0;
    masks.counted[1] = 1u << 1;
    masks.counted[2] = 1u << 2;
    masks.counted[3] = 1u << 3;
    masks.counted[4] = kStatusEvent13;
}

// The context of the card before this one in card order (the list is sorted by card number).
CardContext* PreviousContext(const CardInstance& card) {
    for (const CardInstance* other = card.previous; other != nullptr; other = other->previous) {
        if (other->context != nullptr) return other->context;
    }
    return nullptr;
}

void LinkContext(CardInstance& card, CardContext& context) {
    CardContext* previous = PreviousContext(card);
    CardContext* next = previous != nullptr ? previous->next : nullptr;
    if (previous == nullptr) {
        for (const CardInstance* other = card.next; other != nullptr && next == nullptr; other = other->next) {
            next = other->context;
        }
    }
    context.previous = previous;
    context.next = next;
    if (previous != nullptr) previous->next = &context;
    if (next != nullptr) next->previous = &context;
}

void UnlinkContext(CardContext& context) {
    if (context.previous != nullptr) context.previous->next = context.next;
    if (context.next != nullptr) context.next->previous = context.previous;
    context.previous = nullptr;
    context.next = nullptr;
}

// The card protocol's read-group and write-group codes, all served by the command handler.
constexpr ULONG kCommandHandlerCodes[] = {0xC211E04A, 0xC211E04E, 0xC211E062, 0xC211E066};

NTSTATUS RegisterCommandHandler(CardContext& context) {
    for (const ULONG code : kCommandHandlerCodes) {
        const NTSTATUS status = RegisterRequestHandler(context, code, CardCommandHandler);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

// Clock sources, then the SyncGroup that serves them, the engine it drives, and the groups whose pairs join
// the engine's list in creation order.
BOOLEAN CreateAudioModel(CardContext& context) {
    return CreateClockSources(context) && CreateSyncGroup(context) && CreateDmaEngine(context) &&
           CreateChannelGroups(context);
}

void DestroyAudioModel(CardContext& context) {
    DestroySlotMap(context);
    DestroyChannelGroups(context);
    DestroyDmaEngine(context);
    DestroySyncGroup(context);
    DestroyClockSources(context);
}

void FreeDmaBuffer(CardInstance& card) {
    if (card.dmaAdapter == nullptr) return;
    if (card.dmaVirtualAddress != nullptr) {
        PHYSICAL_ADDRESS logical{};
        logical.QuadPart = static_cast<LONGLONG>(card.dmaLogicalAddress);
        card.dmaAdapter->DmaOperations->FreeCommonBuffer(card.dmaAdapter, card.dmaLength, logical,
                                                         card.dmaVirtualAddress, FALSE);
        card.dmaVirtualAddress = nullptr;
        card.dmaLogicalAddress = 0;
        card.dmaLength = 0;
    }
    card.dmaAdapter->DmaOperations->PutDmaAdapter(card.dmaAdapter);
    card.dmaAdapter = nullptr;
}

void FillBlockSizeTable(CardContext& context) {
    for (int i = 0; i < kBlockSizeEntries; ++i) {
        context.blockSizeTable[i] = kBlockSizeFirst + kBlockSizeStep * static_cast<ULONG>(i);
    }
}

}  // namespace

LONG CardContextCount() { return g_contextCount; }

PDEVICE_OBJECT ReferencePhysicalDevice(PDEVICE_OBJECT device) {
    if (device == nullptr) return nullptr;
    ObReferenceObject(device);
    for (;;) {
        PDEVICE_OBJECT lower = IoGetLowerDeviceObject(device);
        if (lower == nullptr) return device;
        ObDereferenceObject(device);
        device = lower;
    }
}

BOOLEAN AcquireHardwareLock(CardContext& context) {
    HardwareLock* lock = context.hardwareLock;
    if (lock == nullptr) return FALSE;
    KIRQL old = PASSIVE_LEVEL;
    KeAcquireSpinLock(&lock->lock, &old);
    lock->savedIrql = old;
    return TRUE;
}

void ReleaseHardwareLock(CardContext& context) {
    HardwareLock* lock = context.hardwareLock;
    if (lock != nullptr) KeReleaseSpinLock(&lock->lock, lock->savedIrql);
}

NTSTATUS InitOsIndependent(CardInstance& card) {
    if (card.context != nullptr || card.cardNumber < 0 || card.cardNumber >= kMaxCards) return STATUS_NO_MEMORY;
    // 1. The zeroed context with the card number and the board identity.
    auto* context =
        static_cast<CardContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CardContext), kTagCardContext));
    if (context == nullptr) return STATUS_NO_MEMORY;
    RtlZeroMemory(context, sizeof(CardContext));
    card.context = context;
    context->card = &card;
    context->cardNumber = card.cardNumber;
    context->identity = &card.identity;
    InitUserBuffers(*context);

    // 2. The stored block from the defaults and the board identity, and its working copy.
    InitCardSettings(*context);

    // 3. The hardware lock and the worker.
    context->hardwareLock =
        static_cast<HardwareLock*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(HardwareLock), kTagHardwareLock));
    if (context->hardwareLock == nullptr) return STATUS_NO_MEMORY;
    KeInitializeSpinLock(&context->hardwareLock->lock);
    context->hardwareLock->savedIrql = PASSIVE_LEVEL;
    if (!NT_SUCCESS(StartWorker(context->worker))) return STATUS_NO_MEMORY;

    // 4. The card key's values into the working copy.
    LoadCardSettings(*context);

    // 5. The card protocol's command handler.
    if (!NT_SUCCESS(RegisterCommandHandler(*context))) return STATUS_NO_MEMORY;

    // 6. Interrupt vector, register window and the register slots; the build word is the firmware's to report.
    context->interruptVector = card.interruptCount > 0 ? card.interrupts[0].vector : 0;
    context->registerWindow = card.memoryWindowCount > 0 ? card.memoryWindows[0].address : nullptr;
    BuildRegisterSlots(*context, context->registerWindow);
    card.identity.build = 0;
    context->workingBlock.set(cvwire::cfg::kBoardBuild, 0);

    // 7. Mixer mutex, DMA size unit, the mixer parameter table with its handlers, the clock poll routines.
    KeInitializeMutex(&context->mixerMutex, 0);
    context->dmaSizeUnit = kDmaSizeUnit;
    if (!SetUpCardMixer(*context)) return STATUS_NO_MEMORY;
    InstallClockPollRoutines(*context);

    // 8. The 1 MiB DMA common buffer.
    if (!NT_SUCCESS(AllocateDmaBuffer(card, *context))) return STATUS_NO_MEMORY;

    // 9. The interrupt masks.
    SetInterruptMasks(context->masks);
    InitializeListHead(&context->timerListEntry);
    FillBlockSizeTable(*context);

    // 10. Clock sources, SyncGroup, DMA engine, channel groups and pairs.
    if (!CreateAudioModel(*context)) return STATUS_NO_MEMORY;

    // 11. The slot map of the pairs' DMA channel areas, and where those areas lie in the ring.
    if (!BuildSlotMap(*context)) return STATUS_NO_MEMORY;
    PlaceEngineRing(*context, context->workingBlock.get(cvwire::cfg::kDmaNumBlocks));

    // 12. The working copy applied to the card.
    ApplyCardSettings(*context);

    // 13. Chained behind the previous card's context and counted.
    LinkContext(card, *context);
    InterlockedIncrement(&g_contextCount);
    context->counted = 1;
    return STATUS_SUCCESS;
}

void DestroyCardContext(CardInstance& card) {
    CardContext* context = card.context;
    if (context == nullptr) return;
    // Only a running card saves: a card that never came up would overwrite good settings with defaults.
    if (context->hardwareGood != 0 && context->stateCode == kCardGood) (void)SaveCardSettings(*context);
    StopWorker(context->worker);
    DestroyAudioModel(*context);
    TearDownCardMixer(*context);
    // Buffers callers never freed go with the card, and their mappings with them.
    FreeAllUserBuffers(*context);
    FreeDmaBuffer(card);
    if (context->hardwareLock != nullptr) ExFreePoolWithTag(context->hardwareLock, kTagHardwareLock);
    UnregisterRequestHandlers(*context);
    UnlinkContext(*context);
    if (context->counted != 0) InterlockedDecrement(&g_contextCount);
    card.context = nullptr;
    ExFreePoolWithTag(context, kTagCardContext);
}

bool AcceptsAnyRevision(const CardInstance& card) {
    return card.context != nullptr && card.context->acceptAnyRevId != 0;
}

int CardStateCode(const CardInstance& card) {
    return card.context != nullptr ? card.context->stateCode : kCardNoContext;
}

void SetCardStateCode(CardInstance& card, int code) {
    if (card.context != nullptr) card.context->stateCode = code;
}

LONG CardBusyCount(const CardInstance& card) {
    return card.context != nullptr ? card.context->openPairs : 0;
}

}  // namespace corvelmk
