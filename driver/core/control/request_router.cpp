#include "driver/core/control/request_router.h"

#include "driver/platform/portcls/portcls.h"

namespace corvelmk {
namespace {

// Requests that pass without the lock routine: the interface version, and the two command codes that
// explicitly run without the configuration mutex.
constexpr ULONG kUnlockedCodes[] = {0xC211E000, 0xC211E062, 0xC211E066};

bool TakesLock(const IO_STACK_LOCATION& stack) {
    if (stack.MajorFunction != IRP_MJ_DEVICE_CONTROL) return true;
    for (const ULONG code : kUnlockedCodes) {
        if (stack.Parameters.DeviceIoControl.IoControlCode == code) return false;
    }
    return true;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// A request on a device whose card is being taken down (or has gone): a file's leaving always succeeds, with
// nothing left to do for it; anything else is told the device is going.
NTSTATUS RefuseAfterRemoval(PIRP irp) {
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    const bool leaving = major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE;
    return Complete(irp, leaving ? STATUS_SUCCESS : STATUS_DELETE_PENDING);
}

NTSTATUS DispatchOwn(PDEVICE_OBJECT device, PIRP irp, ControlDeviceDescriptor& descriptor) {
    irp->IoStatus.Information = 0;
    // An adapter device whose card has not started yet has no handler to give the request to.
    if (descriptor.dispatchRoutine == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    // The remove lock keeps the card's records alive while the handler works on them.
    if (!NT_SUCCESS(IoAcquireRemoveLock(&descriptor.removeLock, irp))) return RefuseAfterRemoval(irp);
    const bool locked = descriptor.lockRoutine != nullptr && TakesLock(*IoGetCurrentIrpStackLocation(irp));
    if (locked) {
        const NTSTATUS lockStatus = descriptor.lockRoutine(descriptor, kLockBefore);
        if (!NT_SUCCESS(lockStatus)) {
            IoReleaseRemoveLock(&descriptor.removeLock, irp);
            return Complete(irp, lockStatus);
        }
    }
    const NTSTATUS status = descriptor.dispatchRoutine(device, irp, descriptor);
    if (locked) descriptor.lockRoutine(descriptor, kLockAfter);
    // Handlers that keep a request pending (the Asio device's reads) hold no card records for it: the lock
    // covers the dispatch only.
    IoReleaseRemoveLock(&descriptor.removeLock, irp);
    // A pending request belongs to the handler now; it completes it later.
    if (status == STATUS_PENDING) return status;
    return Complete(irp, status);
}

bool IsOwnControlDevice(const ControlDeviceDescriptor& descriptor) {
    return descriptor.ownDevice == 1 && descriptor.deviceType >= kOwnDeviceTypeFirst &&
           descriptor.deviceType <= kOwnDeviceTypeLast;
}

// "\{8AABA140-29B9-407a-B57B-E27237A831E4}", compared case-insensitively.
bool NamesCardInterface(const FILE_OBJECT& file) {
    WCHAR expected[sizeof(kCardInterfaceReference) / sizeof(WCHAR) + 1] = {u'\\'};
    for (size_t i = 0; kCardInterfaceReference[i] != 0; ++i) expected[i + 1] = kCardInterfaceReference[i];
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, expected);
    return RtlEqualUnicodeString(&file.FileName, &reference, TRUE) != FALSE;
}

}  // namespace

bool IsDriverFile(const FILE_OBJECT* file) {
    // A driver file carries no context and the driver globals as its owner.
    return file != nullptr && g_driver != nullptr && file->FsContext == nullptr && file->FsContext2 == g_driver;
}

NTSTATUS LockConfiguration(ControlDeviceDescriptor& descriptor, LONG phase) {
    (void)descriptor;
    if (g_driver == nullptr) return STATUS_INVALID_DEVICE_STATE;
    if (phase == kLockAfter) {
        KeReleaseMutex(&g_driver->configMutex, FALSE);
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = KeWaitForSingleObject(&g_driver->configMutex, Executive, KernelMode, FALSE, nullptr);
    return status == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS SysDeviceDispatch(PDEVICE_OBJECT device, PIRP irp, ControlDeviceDescriptor& descriptor) {
    (void)device;
    (void)irp;
    (void)descriptor;
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS RouteRequest(PDEVICE_OBJECT device, PIRP irp) {
    ControlDeviceDescriptor* descriptor = DescriptorOf(device);
    if (descriptor == nullptr) return PcDispatchIrp(device, irp);
    if (IsOwnControlDevice(*descriptor)) return DispatchOwn(device, irp, *descriptor);

    const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = stack->FileObject;
    if (file != nullptr && g_driver != nullptr) {
        if (stack->MajorFunction == IRP_MJ_CREATE && NamesCardInterface(*file)) {
            file->FsContext = nullptr;
            file->FsContext2 = g_driver;
            irp->IoStatus.Information = 0;
            return Complete(irp, STATUS_SUCCESS);
        }
        if (IsDriverFile(file)) return DispatchOwn(device, irp, *descriptor);
    }
    return PcDispatchIrp(device, irp);
}

}  // namespace corvelmk
