// The start-up steps of a card. Each step counts in the slot's report (InitStage), leaves its status in
// InitMajor and, once the card has a context, the card's own result code in InitMinor; the report is written at
// the end, so user-mode tools see where a start stopped and why.
#include "driver/core/asio/asio_protocol.h"
#include "driver/audio/wave/audio_registration.h"
#include "driver/core/control/card_dispatch.h"
#include "driver/core/entry/card_services.h"
#include "driver/core/entry/card_slots.h"
#include "driver/core/entry/card_start.h"
#include "driver/core/control/control_device.h"
#include "driver/core/service/interrupt_service.h"
#include "driver/core/settings/registry_keys.h"
#include "driver/core/control/request_router.h"
#include "driver/core/entry/startup_report.h"

namespace corvelmk {
namespace {

// The adapter device has no name of the driver's own.
constexpr WCHAR kNoNamePrefix[] = u"";

// One completed step: counted, its status kept.
NTSTATUS Step(CardInitRecord& record, NTSTATUS status) {
    ++record.InitStage;
    record.InitMajor = status;
    return status;
}

void SetMinor(CardInitRecord& record, CardInstance& card, int code) {
    SetCardStateCode(card, code);
    record.InitMinor = code;
}

// The card is handed to PortCls as the adapter's instance and counts as started.
NTSTATUS MarkStarted(PDEVICE_OBJECT adapterDevice, CardInstance& card) {
    const NTSTATUS status = PcSetAdapterInstance(adapterDevice, &card);
    if (NT_SUCCESS(status)) card.flags = kCardStarted;
    return status;
}

NTSTATUS BuildCardKey(DriverGlobals& driver, CardInstance& card) {
    NTSTATUS status = AllocateKeyPath(card.cardKeyPath);
    if (NT_SUCCESS(status)) status = AppendStringToKeyPath(card.cardKeyPath, &driver.parametersKeyPath);
    if (NT_SUCCESS(status)) status = AppendToKeyPath(card.cardKeyPath, u"\\card");
    if (NT_SUCCESS(status)) status = AppendNumberToKeyPath(card.cardKeyPath, static_cast<ULONG>(card.cardNumber));
    if (NT_SUCCESS(status)) status = RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, card.cardKeyPath.Buffer);
    return status;
}

// The card control device serves the card's requests and its DPC object the block DPC. Without it (no name
// could be had) the card still runs: the adapter device's DPC object serves instead.
void CreateCardControlDevice(DriverGlobals& driver, CardInstance& card) {
    ControlDeviceDescriptor templ{};
    templ.deviceType = kDeviceTypeCard;
    templ.namePrefix = kCardDevicePrefix;
    templ.dpcRoutine = CardBlockDpc;
    templ.dispatchRoutine = CardProtocolDispatch;
    templ.card = &card;
    PDEVICE_OBJECT device = nullptr;
    if (NT_SUCCESS(CreateControlDevice(driver.driverObject, templ, &device))) {
        card.cardControlDevice = device;
        card.dpcDevice = device;
    } else {
        IoInitializeDpcRequest(card.adapterDevice, CardBlockDpc);
        card.dpcDevice = card.adapterDevice;
    }
}

NTSTATUS RunSteps(PDEVICE_OBJECT adapterDevice, PRESOURCELIST resources, IdentifyKind kind,
                  const BoardIdentity& identity, CardInitRecord& record) {
    // 1. The instance, its card key and its control device.
    CardInstance* card = nullptr;
    NTSTATUS status = Step(record, CreateCardInstance(adapterDevice, &card));
    if (!NT_SUCCESS(status)) {
        record.InitMsg = kMsgCreateCardInstance;
        return status;
    }
    record.CardId = card->cardNumber;

    // 2. Identity and resources.
    card->identity = identity;
    status = Step(record, TakeCardResources(*card, resources));
    if (!NT_SUCCESS(status)) {
        record.InitMsg = kMsgInvalidResources;
        return status;
    }

    // 3. The card context.
    status = Step(record, NT_SUCCESS(InitOsIndependent(*card)) ? STATUS_SUCCESS : STATUS_NO_MEMORY);
    if (!NT_SUCCESS(status)) {
        record.InitMsg = kMsgInitOsIndependent;
        return status;
    }
    SetMinor(record, *card, kCardGood);
    if (card->cardControlDevice != nullptr) DescriptorOf(card->cardControlDevice)->owner = card->context;

    // 4. The firmware-version policy: a revision the board table does not know keeps the card reduced unless
    // the user accepts any revision.
    if (kind == IdentifyKind::UnknownRevision && !AcceptsAnyRevision(*card)) {
        SetMinor(record, *card, kCardInvalidFirmware);
    }
    Step(record, STATUS_SUCCESS);

    // 5. The hardware start.
    const int started = StartCard(*card);
    SetMinor(record, *card, started);
    status = Step(record,
                  started == kCardGood || started == kCardInvalidFirmware ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    if (!NT_SUCCESS(status)) {
        record.InitMsg = kMsgStartCard;
        return status;
    }

    // 6. A reduced card offers only its control devices (for a firmware upload): no audio, no interrupt.
    if (started == kCardInvalidFirmware) {
        status = Step(record, MarkStarted(adapterDevice, *card));
        record.InitMsg = kMsgInvalidFirmware;
        return status;
    }
    Step(record, STATUS_SUCCESS);

    // 7. The audio subdevices.
    status = Step(record, InitAudioAPIs(*card));
    record.InitMinor = CardStateCode(*card);
    if (!NT_SUCCESS(status)) {
        record.InitMsg = kMsgInitAudioApis;
        return status;
    }

    // 8. The interrupt service and its first service.
    NTSTATUS connectStatus = STATUS_SUCCESS;
    const int serviced = StartInterrupt(*card, connectStatus);
    SetMinor(record, *card, serviced);
    if (serviced == kCardGood) {
        status = STATUS_SUCCESS;
    } else {
        status = NT_SUCCESS(connectStatus) ? STATUS_UNSUCCESSFUL : connectStatus;
    }
    Step(record, status);
    if (!NT_SUCCESS(status)) {
        record.InitMsg = kMsgStartInterrupt;
        return status;
    }

    // 9. Publish the card control device; the card runs.
    status = STATUS_SUCCESS;
    if (card->cardControlDevice != nullptr) {
        status = SaveDeviceName(&card->cardKeyPath, *DescriptorOf(card->cardControlDevice));
    }
    if (NT_SUCCESS(status)) status = MarkStarted(adapterDevice, *card);
    // Its pairs are offered to low-latency clients.
    if (NT_SUCCESS(status)) AddCardToAsioLists(*card);
    Step(record, status);
    record.InitMsg = NT_SUCCESS(status) ? kMsgOk : kMsgSaveDeviceName;
    return status;
}

}  // namespace

NTSTATUS CreateCardInstance(PDEVICE_OBJECT adapterDevice, CardInstance** created) {
    *created = nullptr;
    DriverGlobals* driver = g_driver;
    ControlDeviceDescriptor* adapter = DescriptorOf(adapterDevice);
    if (driver == nullptr || adapter == nullptr) return STATUS_INVALID_PARAMETER;

    auto* card =
        static_cast<CardInstance*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CardInstance), kTagCardInstance));
    if (card == nullptr) return STATUS_NO_MEMORY;
    RtlZeroMemory(card, sizeof(CardInstance));
    card->cardNumber = LowestFreeCardNumber(*driver);
    card->driver = driver;
    card->adapterDevice = adapterDevice;
    InsertCard(*driver, *card);

    const NTSTATUS status = BuildCardKey(*driver, *card);
    if (!NT_SUCCESS(status)) {
        FreeKeyPath(card->cardKeyPath);
        UnlinkCard(*driver, *card);
        ExFreePoolWithTag(card, kTagCardInstance);
        return status;
    }
    CreateCardControlDevice(*driver, *card);

    adapter->ownDevice = 0;
    adapter->deviceType = kDeviceTypeCard;
    adapter->nameIndex = 0;
    adapter->namePrefix = kNoNamePrefix;
    adapter->lockRoutine = LockConfiguration;
    adapter->dispatchRoutine = CardProtocolDispatch;
    adapter->owner = card;
    adapter->card = card;
    // A restarted card's adapter device had its lock removed at the stop; nobody holds it since.
    IoInitializeRemoveLock(&adapter->removeLock, kTagRemoveLock, 0, 0);
    *created = card;
    return STATUS_SUCCESS;
}

NTSTATUS TakeCardResources(CardInstance& card, PRESOURCELIST resources) {
    if (resources == nullptr) return STATUS_DEVICE_CONFIGURATION_ERROR;
    // Checked before anything is mapped: the instance has room for exactly what the card needs.
    if (resources->NumberOfEntriesOfType(CmResourceTypeMemory) != 1 ||
        resources->NumberOfEntriesOfType(CmResourceTypeInterrupt) != 1 ||
        resources->NumberOfEntriesOfType(CmResourceTypePort) != 0) {
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    const PCM_PARTIAL_RESOURCE_DESCRIPTOR memory = resources->FindTranslatedEntry(CmResourceTypeMemory, 0);
    const PCM_PARTIAL_RESOURCE_DESCRIPTOR interrupt = resources->FindTranslatedEntry(CmResourceTypeInterrupt, 0);
    if (memory == nullptr || interrupt == nullptr) return STATUS_DEVICE_CONFIGURATION_ERROR;

    const PVOID address = MmMapIoSpace(memory->u.Memory.Start, memory->u.Memory.Length, MmNonCached);
    if (address == nullptr) return STATUS_INVALID_ADDRESS;
    card.memoryWindows[0] = MemoryWindow{address, memory->u.Memory.Length, memory->Flags};
    card.memoryWindowCount = 1;
    card.interrupts[0] = InterruptResource{interrupt->u.Interrupt.Level, interrupt->u.Interrupt.Vector,
                                           interrupt->u.Interrupt.Affinity, interrupt->Flags};
    card.interruptCount = 1;
    card.portCount = 0;
    return STATUS_SUCCESS;
}

NTSTATUS CreateNewCardInstance(PDEVICE_OBJECT adapterDevice, PIRP irp, PRESOURCELIST resources, IdentifyKind kind,
                               const BoardIdentity& identity) {
    (void)irp;
    DriverGlobals* driver = g_driver;
    ControlDeviceDescriptor* adapter = DescriptorOf(adapterDevice);
    if (driver == nullptr || adapter == nullptr || adapter->cardSlot < 0 || adapter->cardSlot >= kMaxCards) {
        return STATUS_INVALID_PARAMETER;
    }
    const LONG slot = adapter->cardSlot;
    const NTSTATUS status = RunSteps(adapterDevice, resources, kind, identity, driver->initRecords[slot]);
    WriteStartupReport(slot);
    return status;
}

}  // namespace corvelmk
