#include "driver/core/entry/card_teardown.h"

#include "driver/audio/wave/audio_registration.h"
#include "driver/core/asio/asio_protocol.h"
#include "driver/core/entry/card_services.h"
#include "driver/core/entry/card_slots.h"
#include "driver/core/control/control_device.h"
#include "driver/core/settings/registry_keys.h"
#include "driver/platform/portcls/portcls.h"

namespace corvelmk {
namespace {

void FreeDmaBuffer(CardInstance& card) {
    if (card.dmaAdapter == nullptr) return;
    DMA_OPERATIONS* operations = card.dmaAdapter->DmaOperations;
    if (card.dmaVirtualAddress != nullptr) {
        PHYSICAL_ADDRESS logical{};
        logical.QuadPart = static_cast<LONGLONG>(card.dmaLogicalAddress);
        operations->FreeCommonBuffer(card.dmaAdapter, card.dmaLength, logical, card.dmaVirtualAddress, FALSE);
        card.dmaVirtualAddress = nullptr;
        card.dmaLogicalAddress = 0;
        card.dmaLength = 0;
    }
    operations->PutDmaAdapter(card.dmaAdapter);
    card.dmaAdapter = nullptr;
}

// The context goes with what hangs off it: the Asio lists, the settings (saved by DestroyCardContext for a
// running card) and the published control-device names.
void DestroyContext(CardInstance& card) {
    if (card.context == nullptr) return;
    RemoveCardFromAsioLists(card);
    DestroyCardContext(card);
    if (card.cardKeyPath.Buffer != nullptr) DeleteDevicesKey(&card.cardKeyPath);
}

void UnmapWindows(CardInstance& card) {
    for (ULONG i = 0; i < card.memoryWindowCount && i < static_cast<ULONG>(kMaxMemoryWindows); ++i) {
        MemoryWindow& window = card.memoryWindows[i];
        if (window.address != nullptr) MmUnmapIoSpace(window.address, window.length);
        window.address = nullptr;
    }
    card.memoryWindowCount = 0;
}

// Everything of the instance itself; the instance's memory is gone afterwards.
void FreeInstance(DriverGlobals& driver, CardInstance& card) {
    UnmapWindows(card);
    FreeKeyPath(card.cardKeyPath);
    UnlinkCard(driver, card);
    if (card.cardControlDevice != nullptr) {
        // The DPC device may be the control device; nothing may use it from here on.
        if (card.dpcDevice == card.cardControlDevice) card.dpcDevice = nullptr;
        DeleteControlDevice(card.cardControlDevice);
        card.cardControlDevice = nullptr;
    }
    if (card.releasedInterface != nullptr) {
        static_cast<IUnknown*>(card.releasedInterface)->Release();
        card.releasedInterface = nullptr;
    }
    if (card.adapterDevice != nullptr) {
        if (PcGetAdapterInstance(card.adapterDevice) == &card) PcSetAdapterInstance(card.adapterDevice, nullptr);
        ControlDeviceDescriptor* adapter = DescriptorOf(card.adapterDevice);
        if (adapter != nullptr && adapter->card == &card) {
            adapter->card = nullptr;
            adapter->owner = nullptr;
        }
    }
    ExFreePoolWithTag(&card, kTagCardInstance);
}

// Both card devices: the card control device and the adapter device (its driver files on the card interface).
void StopCardRequests(CardInstance& card) {
    StopDeviceRequests(card.cardControlDevice);
    ControlDeviceDescriptor* adapter = DescriptorOf(card.adapterDevice);
    if (adapter != nullptr && adapter->card == &card) StopDeviceRequests(card.adapterDevice);
}

}  // namespace

NTSTATUS TeardownCard(CardInstance* card) {
    if (card == nullptr || card->driver == nullptr) return STATUS_INVALID_PARAMETER;
    DriverGlobals& driver = *card->driver;
    const LONG slot = FindSlotOfAdapter(driver, card->adapterDevice);

    // Requests on the card's devices end before anything of the card goes; later ones are refused.
    StopCardRequests(*card);
    // The low-latency clients and the filters go first: their pairs close while the card's records, DMA adapter
    // and ring still stand.
    RemoveCardFromAsioLists(*card);
    ReleaseAudioAPIs(*card);
    ReleaseSlotInterface(driver, slot);
    StopInterruptService(*card);
    FreeDmaBuffer(*card);
    DestroyContext(*card);
    FreeInstance(driver, *card);
    FreeSlot(driver, slot);
    return STATUS_SUCCESS;
}

void ReleaseCardlessAdapter(DriverGlobals& driver, PDEVICE_OBJECT adapterDevice) {
    ReleaseSlot(driver, FindSlotOfAdapter(driver, adapterDevice));
}

void UnloadCards(DriverGlobals& driver) {
    for (CardInstance* card = driver.cardList; card != nullptr; card = card->next) StopCardRequests(*card);
    for (CardInstance* card = driver.cardList; card != nullptr; card = card->next) {
        RemoveCardFromAsioLists(*card);
        ReleaseAudioAPIs(*card);
    }
    // Every card's interrupt service stops before any context goes: the periodic timer serves them all.
    for (CardInstance* card = driver.cardList; card != nullptr; card = card->next) StopInterruptService(*card);
    for (CardInstance* card = driver.cardList; card != nullptr; card = card->next) {
        FreeDmaBuffer(*card);
        DestroyContext(*card);
    }
    while (driver.cardList != nullptr) FreeInstance(driver, *driver.cardList);
    for (LONG slot = 0; slot < kMaxCards; ++slot) ReleaseSlot(driver, slot);
}

}  // namespace corvelmk
