/*
 * Emulates the PnP manager. It owns a bus driver object named "PCI" that answers PnP requests on
 * the PDOs it creates, and it keeps those PDOs in pdos_. Every per-device call first checks that
 * list, so a device must be plugged in before addDevice, startDevice or sendPnp accept it.
 * Requests travel through sendRequest, which builds an IRP for the top of the device's stack,
 * waits for completion and returns the status from the I/O status block. Free helpers build the
 * raw and translated CM resource descriptors that startDevice hands to the driver.
 */
#include "driver/platform/pnp/pnp_manager.h"

#include "driver/platform/io/io_device.h"
#include "driver/platform/io/io_internal.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/ke/object.h"
#include "driver/platform/mm/pool.h"
#include "driver/platform/registry/registry_access.h"
#include "driver/platform/io/resource_lists.h"
#include "driver/platform/io/target_events.h"
#include "driver/platform/rtl/utf16.h"
#include "os/registry/registry.h"

#include <algorithm>
#include <cstdio>

namespace cvkernel {

namespace {

// This is the pool tag for the two resource lists that startDevice allocates and frees around each
// start request.
constexpr ULONG kPnpListTag = PoolTag("PnpL");

// The bus driver's answer to PnP requests on its PDOs: a PCI device needs nothing from its bus to start, stop
// or go; requests it does not know keep the status they came with.
NTSTATUS BusDispatchPnp(PDEVICE_OBJECT, PIRP irp) {
    // The listed lifecycle requests succeed at the bus. Any other minor function keeps the status
    // the upper drivers left, which starts as STATUS_NOT_SUPPORTED in sendRequest. The PDO is the
    // bottom of the stack, so the request is completed here.
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL: irp->IoStatus.Status = STATUS_SUCCESS; break;
    default: break;
    }
    // The status is read before completion hands the IRP back to the waiting sender.
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

std::string ServiceKeyPath(std::string_view serviceName) {
    return "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + std::string(serviceName);
}

CM_PARTIAL_RESOURCE_DESCRIPTOR MemoryResource(ULONGLONG start, ULONG length) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor{};
    descriptor.Type = CmResourceTypeMemory;
    descriptor.ShareDisposition = CmResourceShareDeviceExclusive;
    descriptor.Flags = CM_RESOURCE_MEMORY_READ_WRITE;
    descriptor.u.Memory.Start.QuadPart = static_cast<LONGLONG>(start);
    descriptor.u.Memory.Length = length;
    return descriptor;
}

CM_PARTIAL_RESOURCE_DESCRIPTOR PortResource(ULONGLONG start, ULONG length) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor{};
    descriptor.Type = CmResourceTypePort;
    descriptor.ShareDisposition = CmResourceShareDeviceExclusive;
    descriptor.Flags = CM_RESOURCE_PORT_IO;
    descriptor.u.Port.Start.QuadPart = static_cast<LONGLONG>(start);
    descriptor.u.Port.Length = length;
    return descriptor;
}

CM_PARTIAL_RESOURCE_DESCRIPTOR InterruptResource(ULONG level, ULONG vector, KAFFINITY affinity) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor{};
    descriptor.Type = CmResourceTypeInterrupt;
    descriptor.ShareDisposition = CmResourceShareShared;
    descriptor.Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
    descriptor.u.Interrupt.Level = level;
    descriptor.u.Interrupt.Vector = vector;
    descriptor.u.Interrupt.Affinity = affinity;
    return descriptor;
}

StartResources CardResources(ULONGLONG windowBase, ULONG windowLength, ULONG busLine, ULONG vector, KIRQL irql) {
    StartResources resources;
    // The raw interrupt uses the bus line as both level and vector, while the translated one
    // carries the device IRQL and the kernel vector. An affinity of 1 allows processor 0 only.
    resources.raw = {MemoryResource(windowBase, windowLength), InterruptResource(busLine, busLine, 1)};
    resources.translated = {MemoryResource(windowBase, windowLength), InterruptResource(irql, vector, 1)};
    return resources;
}

// Every PDO that plugDevice creates belongs to this driver, so requests reaching the bottom of a
// stack land in BusDispatchPnp.
PnpManager::PnpManager(Kernel& kernel) : kernel_(kernel) {
    busDriver_ = kernel_.io().createDriverObject("PCI");
    busDriver_->MajorFunction[IRP_MJ_PNP] = BusDispatchPnp;
}

PnpManager::~PnpManager() {
    // PDOs still plugged in are deleted directly, and no PnP requests are sent to them.
    for (PDEVICE_OBJECT pdo : pdos_) IoDeleteDevice(pdo);
    kernel_.io().deleteDriverObject(busDriver_);
}

NTSTATUS PnpManager::loadDriver(std::string_view serviceName, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* driver) {
    if (!CheckLevel(kernel_, PASSIVE_LEVEL, "loading a driver")) return STATUS_INVALID_PARAMETER;
    if (driver == nullptr || entry == nullptr || serviceName.empty()) return STATUS_INVALID_PARAMETER;
    *driver = nullptr;
    const std::string keyPath = ServiceKeyPath(serviceName);
    // An installed service has its key; the driver creates what lies below it.
    if (cvreg::Registry* store = kernel_.registry()) {
        cvreg::Key key;
        if (const cvreg::Status result = store->createKey(keyPath, cvreg::CreateOptions{}, key);
            result != cvreg::Status::Ok) {
            return StatusOfStore(result);
        }
    }
    PDRIVER_OBJECT object = kernel_.io().createDriverObject(serviceName);
    if (object == nullptr) return STATUS_OBJECT_NAME_COLLISION;
    std::u16string wide;
    Utf8ToUtf16(keyPath, wide);
    // The lengths are in bytes and exclude a terminator. A 60-character path gives 120 bytes. The
    // buffer lives in this frame only while the entry runs.
    UNICODE_STRING registryPath{static_cast<USHORT>(wide.size() * sizeof(WCHAR)),
                                static_cast<USHORT>(wide.size() * sizeof(WCHAR)), wide.data()};
    object->DriverInit = entry;
    const NTSTATUS status = entry(object, &registryPath);
    if (!NT_SUCCESS(status)) {
        // A failed entry deletes the object without calling DriverUnload, and `driver` stays null.
        kernel_.io().deleteDriverObject(object);
        return status;
    }
    *driver = object;
    return status;
}

void PnpManager::unloadDriver(PDRIVER_OBJECT driver) {
    if (!CheckLevel(kernel_, PASSIVE_LEVEL, "unloading a driver")) return;
    if (driver == nullptr) return;
    // The unload routine runs while the driver object still exists.
    if (driver->DriverUnload != nullptr) driver->DriverUnload(driver);
    kernel_.io().deleteDriverObject(driver);
}

NTSTATUS PnpManager::plugDevice(const PdoDescription& description, PDEVICE_OBJECT* pdo) {
    if (!CheckLevel(kernel_, PASSIVE_LEVEL, "plugging a device in")) return STATUS_INVALID_PARAMETER;
    const NTSTATUS status = kernel_.io().createPdo(busDriver_, description, pdo);
    // Only a successfully created PDO is tracked, and the later calls accept only tracked PDOs.
    if (NT_SUCCESS(status)) pdos_.push_back(*pdo);
    return status;
}

NTSTATUS PnpManager::addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    if (!CheckLevel(kernel_, PASSIVE_LEVEL, "AddDevice")) return STATUS_INVALID_PARAMETER;
    // AddDevice is only run for a PDO this manager plugged in.
    if (driver == nullptr || driver->DriverExtension->AddDevice == nullptr ||
        std::find(pdos_.begin(), pdos_.end(), pdo) == pdos_.end()) {
        return STATUS_INVALID_PARAMETER;
    }
    return driver->DriverExtension->AddDevice(driver, pdo);
}

NTSTATUS PnpManager::startDevice(PDEVICE_OBJECT pdo, const StartResources& resources) {
    // If either list cannot be allocated, the start is not sent and the status stays
    // STATUS_INSUFFICIENT_RESOURCES. The lists are freed after sendRequest has waited for
    // completion, so the driver must copy anything it keeps.
    PCM_RESOURCE_LIST raw = NewResourceList(resources.raw, kPnpListTag);
    PCM_RESOURCE_LIST translated = NewResourceList(resources.translated, kPnpListTag);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (raw != nullptr && translated != nullptr) {
        status = sendRequest(pdo, IRP_MN_START_DEVICE, raw, translated);
    }
    if (raw != nullptr) ExFreePoolWithTag(raw, kPnpListTag);
    if (translated != nullptr) ExFreePoolWithTag(translated, kPnpListTag);
    // A stack that failed to start is taken down again.
    if (!NT_SUCCESS(status)) sendRequest(pdo, IRP_MN_REMOVE_DEVICE, nullptr, nullptr);
    return status;
}

NTSTATUS PnpManager::sendPnp(PDEVICE_OBJECT pdo, UCHAR minorFunction) {
    // A start needs resource lists, which only startDevice supplies.
    if (minorFunction == IRP_MN_START_DEVICE) return STATUS_INVALID_PARAMETER;
    // Handles on the device are closed by their owners before the driver is asked: a stop takes the card away
    // here as a removal does, so both are told.
    if ((minorFunction == IRP_MN_QUERY_REMOVE_DEVICE || minorFunction == IRP_MN_QUERY_STOP_DEVICE) &&
        std::find(pdos_.begin(), pdos_.end(), pdo) != pdos_.end()) {
        (void)kernel_.io().targetEvents().reportQueryRemove(pdo);
    }
    return sendRequest(pdo, minorFunction, nullptr, nullptr);
}

NTSTATUS PnpManager::sendRequest(PDEVICE_OBJECT pdo, UCHAR minorFunction, PCM_RESOURCE_LIST raw,
                                 PCM_RESOURCE_LIST translated) {
    if (!CheckLevel(kernel_, PASSIVE_LEVEL, "a PnP request")) return STATUS_INVALID_PARAMETER;
    if (std::find(pdos_.begin(), pdos_.end(), pdo) == pdos_.end()) return STATUS_INVALID_PARAMETER;
    // The reference on the top device is released on every path below.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    // The top device's stack size covers every driver beneath it.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT done;
    // The call waits on this event, so the locals `done` and `result` stay valid until the IRP has
    // completed.
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK result{};
    irp->UserEvent = &done;
    irp->UserIosb = &result;
    irp->RequestorMode = KernelMode;
    // PnP requests start out as not supported: a driver that does not know one leaves the status alone.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
    location->MajorFunction = IRP_MJ_PNP;
    location->MinorFunction = minorFunction;
    // For requests other than start, both lists are null.
    location->Parameters.StartDevice.AllocatedResources = raw;
    location->Parameters.StartDevice.AllocatedResourcesTranslated = translated;
    IoCallDriver(top, irp);
    // The wait covers both a pending return and a synchronous completion.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    // The result is the final status from the I/O status block, not the return value of
    // IoCallDriver.
    return result.Status;
}

void PnpManager::unplugDevice(PDEVICE_OBJECT pdo) {
    const auto it = std::find(pdos_.begin(), pdos_.end(), pdo);
    if (it == pdos_.end()) return;
    // When the top of the stack is not the PDO, a driver has attached. A bare PDO is deleted
    // without any requests.
    if (IoGetAttachedDevice(pdo) != pdo) {
        sendRequest(pdo, IRP_MN_SURPRISE_REMOVAL, nullptr, nullptr);
        sendRequest(pdo, IRP_MN_REMOVE_DEVICE, nullptr, nullptr);
    }
    // The PDO leaves the list before deletion, so no later call can find it.
    pdos_.erase(it);
    IoDeleteDevice(pdo);
}

}  // namespace cvkernel
