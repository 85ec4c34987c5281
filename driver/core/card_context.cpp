// Construction and destruction of the card context, in the order the rest of the driver relies on: the lock and
// worker exist before anything can use them, the register slots before the hardware start, the DMA buffer
// before the interrupt path; destruction undoes whatever was built, so a context that stopped half-way is
// destroyed like a whole one.
#include "driver/core/card_context.h"

#include "driver/core/card_instance.h"
#include "driver/core/card_services.h"
#include "driver/core/card_settings.h"
#include "driver/platform/dma.h"
#include "driver/platform/io_device.h"

namespace corvelmk {
namespace {

// Counts contexts whose construction finished. It rises only at the end of InitOsIndependent and
// falls only for a context whose counted flag is set, so a half-built context never changes it.
LONG g_contextCount = 0;

// The card's DMA adapter is asked of its PnP device: the bottom of the adapter device's stack.
PDEVICE_OBJECT ReferencePhysicalDevice(PDEVICE_OBJECT device) {
    if (device == nullptr) return nullptr;
    // The starting device is referenced as well, so each step can drop the object it held once the
    // lower one is held, since IoGetLowerDeviceObject returns its result referenced. The bottom
    // device comes back with one reference for the caller to drop.
    ObReferenceObject(device);
    for (;;) {
        PDEVICE_OBJECT lower = IoGetLowerDeviceObject(device);
        if (lower == nullptr) return device;
        ObDereferenceObject(device);
        device = lower;
    }
}

// Asks for a 32-bit bus-master PCI adapter sized to the buffer and allocates one common buffer of
// kDmaBufferBytes, recording it in both the instance and the context. If only the buffer
// allocation fails, the adapter stays in card.dmaAdapter for DestroyCardContext to put back.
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

// cardBits is the union of the block and start bits. counted holds five status bits, the first
// four being bits 0 to 3.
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
    // Skips instances without a context, whether not yet built or already destroyed, to reach the
    // nearest earlier one that has one.
    for (const CardInstance* other = card.previous; other != nullptr; other = other->previous) {
        if (other->context != nullptr) return other->context;
    }
    return nullptr;
}

// Inserts the context in card order, after the nearest earlier context and before that context's
// old successor. With no earlier context, it goes before the first later instance's context. For
// example, with contexts on cards 0 and 3 and a new one on card 2, previous is card 0's and next
// is card 3's.
void LinkContext(CardInstance& card, CardContext& context) {
    CardContext* previous = PreviousContext(card);
    CardContext* next = previous != nullptr ? previous->next : nullptr;
    if (previous == nullptr) {
        // This search is needed only without an earlier context; otherwise previous->next already
        // names the following one.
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
    // Clearing its own links makes a repeated unlink leave the neighbours untouched.
    context.previous = nullptr;
    context.next = nullptr;
}

void FillBlockSizeTable(CardContext& context) {
    for (int i = 0; i < kBlockSizeEntries; ++i) {
        context.blockSizeTable[i] = kBlockSizeFirst + kBlockSizeStep * static_cast<ULONG>(i);
    }
}

}  // namespace

LONG CardContextCount() { return g_contextCount; }

// The IRQL saved by the spin lock is kept in the lock itself, so ReleaseHardwareLock can restore
// it without the caller holding it. Acquire and release must pair on the same context. A context
// without a lock gets FALSE and holds nothing.
BOOLEAN AcquireHardwareLock(CardContext& context) {
    HardwareLock* lock = context.hardwareLock;
    if (lock == nullptr) return FALSE;
    KIRQL old = PASSIVE_LEVEL;
    KeAcquireSpinLock(&lock->lock, &old);
    lock->savedIrql = old;
    return TRUE;
}

// Does nothing when there is no lock, matching the FALSE that AcquireHardwareLock returned.
void ReleaseHardwareLock(CardContext& context) {
    HardwareLock* lock = context.hardwareLock;
    if (lock != nullptr) KeReleaseSpinLock(&lock->lock, lock->savedIrql);
}

// Refuses a card that already has a context or whose number is outside 0 to kMaxCards - 1. Any
// later failure returns STATUS_NO_MEMORY and leaves the partial context in card.context for
// DestroyCardContext to undo.
NTSTATUS InitOsIndependent(CardInstance& card) {
    if (card.context != nullptr || card.cardNumber < 0 || card.cardNumber >= kMaxCards) return STATUS_NO_MEMORY;
    auto* context =
        static_cast<CardContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CardContext), kTagCardContext));
    if (context == nullptr) return STATUS_NO_MEMORY;
    RtlZeroMemory(context, sizeof(CardContext));
    card.context = context;
    context->card = &card;
    context->cardNumber = card.cardNumber;
    context->identity = &card.identity;
    context->selectedClock = kNoClockSource;
    context->configuredClock = kInternalClockSource;

    // Defaults are set before the lock and worker exist, and the stored settings are loaded only
    // after both.
    InitCardSettings(*context);

    context->hardwareLock =
        static_cast<HardwareLock*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(HardwareLock), kTagHardwareLock));
    if (context->hardwareLock == nullptr) return STATUS_NO_MEMORY;
    KeInitializeSpinLock(&context->hardwareLock->lock);
    context->hardwareLock->savedIrql = PASSIVE_LEVEL;
    if (!NT_SUCCESS(StartWorker(context->worker))) return STATUS_NO_MEMORY;

    LoadCardSettings(*context);

    context->interruptVector = card.interruptCount > 0 ? card.interrupts[0].vector : 0;
    context->registerWindow = card.memoryWindowCount > 0 ? card.memoryWindows[0].address : nullptr;
    BuildRegisterSlots(*context, context->registerWindow);
    // The board build is zeroed in both the identity and the working block, so the two agree.
    card.identity.build = 0;
    context->workingBlock.set(cvwire::cfg::kBoardBuild, 0);

    KeInitializeMutex(&context->mixerMutex, 0);
    context->dmaSizeUnit = kDmaSizeUnit;

    // PlaceEngineRing reads dmaVirtualAddress and dmaLength, which are set here. Without them
    // every pair would get a null ring start.
    if (!NT_SUCCESS(AllocateDmaBuffer(card, *context))) return STATUS_NO_MEMORY;

    SetInterruptMasks(context->masks);
    InitializeListHead(&context->timerListEntry);
    FillBlockSizeTable(*context);

    if (!CreateChannelGroups(*context)) return STATUS_NO_MEMORY;

    ApplyCardSettings(*context);

    // Linking and counting come last, so a context that failed earlier is neither in the list nor
    // counted.
    LinkContext(card, *context);
    InterlockedIncrement(&g_contextCount);
    context->counted = 1;
    return STATUS_SUCCESS;
}

// Undoes InitOsIndependent for a whole or partial context, checking each resource before releasing
// it. Settings are saved only when the hardware was good and the state code is kCardGood.
void DestroyCardContext(CardInstance& card) {
    CardContext* context = card.context;
    if (context == nullptr) return;
    if (context->hardwareGood != 0 && context->stateCode == kCardGood) SaveCardSettings(*context);
    StopWorker(context->worker);
    DestroyChannelGroups(*context);
    // The common buffer is freed with the length and addresses it was allocated with, and then the
    // adapter is put back. The instance fields are cleared so a repeated call skips both.
    if (card.dmaAdapter != nullptr) {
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
    if (context->hardwareLock != nullptr) ExFreePoolWithTag(context->hardwareLock, kTagHardwareLock);
    UnlinkContext(*context);
    // Only a context that finished construction was counted, so only it lowers the count.
    if (context->counted != 0) InterlockedDecrement(&g_contextCount);
    card.context = nullptr;
    ExFreePoolWithTag(context, kTagCardContext);
}

bool AcceptsAnyRevision(const CardInstance& card) {
    return card.context != nullptr && card.context->acceptAnyRevId != 0;
}

// A card without a context reports kCardNoContext.
int CardStateCode(const CardInstance& card) {
    return card.context != nullptr ? card.context->stateCode : kCardNoContext;
}

void SetCardStateCode(CardInstance& card, int code) {
    if (card.context != nullptr) card.context->stateCode = code;
}

// Open pairs stand for busy, so a card without a context counts as not busy.
LONG CardBusyCount(const CardInstance& card) {
    return card.context != nullptr ? card.context->openPairs : 0;
}

}  // namespace corvelmk
