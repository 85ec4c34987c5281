/*
 * Implements the WDK device-object calls over the I/O manager's object space: creating and
 * deleting devices, symbolic links, stacking devices, the per-device DPC and driver object
 * extensions. Calls that need PASSIVE_LEVEL check the calling thread's level first. On a higher
 * level they report the rule and return STATUS_INVALID_PARAMETER, null or nothing. Counted names
 * are turned into UTF-8 before ObjectSpace sees them.
 */
#include "driver/platform/io/io_device.h"

#include "driver/platform/ke/dpc.h"
#include "driver/platform/io/interface_table.h"
#include "driver/platform/io/io_internal.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/io/object_space.h"

#include <optional>
#include <string>

using cvkernel::CheckLevel;
using cvkernel::CountedToUtf8;
using cvkernel::Kernel;
using cvkernel::Rule;

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize, PUNICODE_STRING deviceName,
                        DEVICE_TYPE deviceType, ULONG deviceCharacteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* deviceObject) {
    Kernel& kernel = Kernel::current();
    if (!CheckLevel(kernel, PASSIVE_LEVEL, "IoCreateDevice")) return STATUS_INVALID_PARAMETER;
    // A null name leaves the optional empty, which gives an unnamed device; a counted string of
    // length zero gives an engaged empty name instead.
    std::optional<std::string> name;
    if (deviceName != nullptr) {
        std::string text;
        // A malformed counted string (odd length, null buffer with nonzero length, Length above
        // MaximumLength) is refused before any object is made.
        if (!CountedToUtf8(deviceName, text)) return STATUS_OBJECT_NAME_INVALID;
        name = std::move(text);
    }
    return kernel.io().objects().createDevice(driverObject, deviceExtensionSize, name, deviceType,
                                              deviceCharacteristics, exclusive != FALSE, deviceObject);
}

void IoDeleteDevice(PDEVICE_OBJECT deviceObject) {
    Kernel& kernel = Kernel::current();
    if (!CheckLevel(kernel, PASSIVE_LEVEL, "IoDeleteDevice")) return;
    // A PDO that goes takes its device interfaces with it.
    if (kernel.io().pdoDescription(deviceObject) != nullptr) kernel.io().interfaces().deviceGone(deviceObject);
    kernel.io().objects().deleteDevice(deviceObject);
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING symbolicLinkName, PUNICODE_STRING deviceName) {
    Kernel& kernel = Kernel::current();
    if (!CheckLevel(kernel, PASSIVE_LEVEL, "IoCreateSymbolicLink")) return STATUS_INVALID_PARAMETER;
    std::string link;
    std::string target;
    if (!CountedToUtf8(symbolicLinkName, link) || !CountedToUtf8(deviceName, target)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    return kernel.io().objects().createLink(link, target);
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING symbolicLinkName) {
    Kernel& kernel = Kernel::current();
    if (!CheckLevel(kernel, PASSIVE_LEVEL, "IoDeleteSymbolicLink")) return STATUS_INVALID_PARAMETER;
    std::string link;
    if (!CountedToUtf8(symbolicLinkName, link)) return STATUS_OBJECT_NAME_INVALID;
    return kernel.io().objects().deleteLink(link);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT sourceDevice, PDEVICE_OBJECT targetDevice) {
    Kernel& kernel = Kernel::current();
    if (!CheckLevel(kernel, PASSIVE_LEVEL, "IoAttachDeviceToDeviceStack")) return nullptr;
    return kernel.io().objects().attach(sourceDevice, targetDevice);
}

void IoDetachDevice(PDEVICE_OBJECT targetDevice) {
    Kernel& kernel = Kernel::current();
    if (!CheckLevel(kernel, PASSIVE_LEVEL, "IoDetachDevice")) return;
    kernel.io().objects().detach(targetDevice);
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT deviceObject) {
    // Differs from IoGetAttachedDeviceReference only in the flag passed to top(), which that call
    // sets to true.
    return Kernel::current().io().objects().top(deviceObject, false);
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT deviceObject) {
    return Kernel::current().io().objects().top(deviceObject, true);
}

PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT deviceObject) {
    // Passes the same true flag as IoGetAttachedDeviceReference.
    return Kernel::current().io().objects().lower(deviceObject, true);
}

namespace {

// The device's DPC object runs this, which calls the I/O DPC routine with the device and the request.
void DeviceDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2) {
    // The DPC's context is the device itself, set by IoInitializeDpcRequest; the routine is read
    // at run time, so a later IoInitializeDpcRequest takes effect.
    auto* device = static_cast<PDEVICE_OBJECT>(context);
    PIO_DPC_ROUTINE routine = device->DeviceObjectExtension->DpcRoutine;
    // argument1 and argument2 are the IRP and context given to IoRequestDpc; with no routine
    // stored the DPC does nothing.
    if (routine != nullptr) routine(dpc, device, static_cast<PIRP>(argument1), argument2);
}

}  // namespace

void IoInitializeDpcRequest(PDEVICE_OBJECT deviceObject, PIO_DPC_ROUTINE dpcRoutine) {
    deviceObject->DeviceObjectExtension->DpcRoutine = dpcRoutine;
    // The DPC object lives in the device object, so each device has one DPC; this must run before
    // IoRequestDpc.
    KeInitializeDpc(&deviceObject->Dpc, DeviceDpc, deviceObject);
}

void IoRequestDpc(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
    // Queues the device's DPC with the IRP and context as its two system arguments.
    KeInsertQueueDpc(&deviceObject->Dpc, irp, context);
}

NTSTATUS IoAllocateDriverObjectExtension(PDRIVER_OBJECT driverObject, PVOID clientIdentificationAddress,
                                         ULONG driverObjectExtensionSize, PVOID* driverObjectExtension) {
    Kernel& kernel = Kernel::current();
    if (!CheckLevel(kernel, PASSIVE_LEVEL, "IoAllocateDriverObjectExtension")) return STATUS_INVALID_PARAMETER;
    // ObjectSpace keeps the extension per driver and client address; deleteDriverObject frees it
    // with the driver object.
    return kernel.io().objects().allocateDriverExtension(driverObject, clientIdentificationAddress,
                                                         driverObjectExtensionSize, driverObjectExtension);
}

PVOID IoGetDriverObjectExtension(PDRIVER_OBJECT driverObject, PVOID clientIdentificationAddress) {
    // Looks up what IoAllocateDriverObjectExtension stored under the same client address.
    return Kernel::current().io().objects().driverExtension(driverObject, clientIdentificationAddress);
}
