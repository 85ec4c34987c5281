// The start routine: one card at a time (the card-start mutex), so card numbers and the card list change only
// under it.
#include "driver/core/entry/card_services.h"
#include "driver/core/entry/card_slots.h"
#include "driver/core/entry/card_start.h"
#include "driver/core/control/control_device.h"
#include "driver/core/entry/startup_report.h"

namespace corvelmk {
namespace {

NTSTATUS StartLocked(DriverGlobals& driver, PDEVICE_OBJECT adapterDevice, PIRP irp, PRESOURCELIST resources) {
    ControlDeviceDescriptor* descriptor = DescriptorOf(adapterDevice);
    // A second start of a card that runs would build a second instance over the first.
    if (descriptor == nullptr || descriptor->card != nullptr) return STATUS_INVALID_DEVICE_STATE;
    const LONG slot = FindSlotOfAdapter(driver, adapterDevice);
    if (slot == kNoSlot) return STATUS_UNSUCCESSFUL;
    descriptor->cardSlot = slot;

    CardInitRecord& record = driver.initRecords[slot];
    BoardIdentity identity{};
    IdentifyKind kind = IdentifyKind::UnknownBoard;
    NTSTATUS status = IdentifyBoard(driver.pnpDevices[slot], slot, identity, kind);
    ++record.InitStage;
    if (NT_SUCCESS(status) && kind == IdentifyKind::UnknownBoard) status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        record.InitMajor = status;
        record.InitMsg = kMsgNotIdentified;
        WriteStartupReport(slot);
        return status;
    }
    record.InitMajor = status;
    return CreateNewCardInstance(adapterDevice, irp, resources, kind, identity);
}

}  // namespace

NTSTATUS StartDevice(PDEVICE_OBJECT adapterDevice, PIRP irp, PRESOURCELIST resources) {
    DriverGlobals* driver = g_driver;
    if (driver == nullptr) return STATUS_UNSUCCESSFUL;
    if (KeWaitForSingleObject(&driver->cardStartMutex, Executive, KernelMode, FALSE, nullptr) != STATUS_SUCCESS) {
        return STATUS_UNSUCCESSFUL;
    }
    const NTSTATUS status = StartLocked(*driver, adapterDevice, irp, resources);
    KeReleaseMutex(&driver->cardStartMutex, FALSE);
    return status;
}

}  // namespace corvelmk
