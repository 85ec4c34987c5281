// AddDevice: every card gets its interface (so user mode can read its start-up report even when the card never
// starts) before it gets one of the eight slots.
#include "driver/core/entry/card_slots.h"
#include "driver/core/entry/card_start.h"
#include "driver/core/settings/registry_keys.h"
#include "driver/core/control/request_router.h"
#include "driver/core/entry/startup_report.h"

namespace corvelmk {
namespace {

// A card that gets no slot keeps its State key with the reason, but no enabled interface: no driver serves it.
NTSTATUS RefuseNinthCard(PUNICODE_STRING link, HANDLE state) {
    if (state != nullptr) SetStringValue(state, u"InitMsg", kMsgMaxCards);
    IoSetDeviceInterfaceState(link, FALSE);
    RtlFreeUnicodeString(link);
    return STATUS_UNSUCCESSFUL;
}

}  // namespace

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
    DriverGlobals* driver = g_driver;
    if (driver == nullptr) return STATUS_INVALID_DEVICE_STATE;

    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, kCardInterfaceReference);
    UNICODE_STRING link{};
    const NTSTATUS registered =
        IoRegisterDeviceInterface(physicalDeviceObject, &kCardInterfaceClass, &reference, &link);
    if (!NT_SUCCESS(registered)) return registered;
    const NTSTATUS enabled = IoSetDeviceInterfaceState(&link, TRUE);
    if (!NT_SUCCESS(enabled)) {
        RtlFreeUnicodeString(&link);
        return enabled;
    }

    // The State key is for user-mode tools; a card whose key cannot be written still starts.
    HANDLE state = nullptr;
    if (NT_SUCCESS(OpenStateKey(&link, &state))) {
        SetStringValue(state, u"DisplayName", kInterfaceDisplayName);
    } else {
        state = nullptr;
    }

    const LONG slot = FirstFreeSlot(*driver);
    if (slot == kNoSlot) {
        const NTSTATUS refused = RefuseNinthCard(&link, state);
        if (state != nullptr) ZwClose(state);
        return refused;
    }
    driver->pnpDevices[slot] = physicalDeviceObject;
    driver->stackTops[slot] = IoGetAttachedDeviceReference(physicalDeviceObject);
    if (state != nullptr) ZwClose(state);

    CardInitRecord& record = driver->initRecords[slot];
    record.CardId = -1;
    record.InitStage = 0;
    record.InitMajor = registered;
    record.InitMinor = 0;
    record.InitMsg = kMsgNone;
    driver->interfaceLinks[slot] = link;

    const NTSTATUS status = PcAddAdapterDevice(driverObject, physicalDeviceObject, StartDevice, kMaxPortClsObjects,
                                               kDeviceExtensionSize);
    if (!NT_SUCCESS(status)) {
        record.InitMajor = status;
        WriteStartupReport(slot);
        // Without an adapter device no removal will ever come for this slot.
        ReleaseSlot(*driver, slot);
    }
    return status;
}

}  // namespace corvelmk
