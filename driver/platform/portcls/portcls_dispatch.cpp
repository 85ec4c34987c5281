/*
 * Routes every request sent to an adapter device. Cleanup and close go to the kernel-streaming
 * close path before the device is checked, other non-PnP requests go to DispatchKsRequest, and PnP
 * requests go to DispatchPnp. A start is sent down first and waited for; its resource lists are
 * then wrapped in an object held in the PortClsDevice record, and the driver's start routine runs.
 * Stop, remove and surprise removal release the subdevices and that object before passing the
 * request down.
 */
#include "driver/platform/io/io_device.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/portcls/portcls_device.h"

using cvkernel::PortClsDevice;

namespace {

NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS PassDown(PortClsDevice& context, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(context.lowerDevice, irp);
}

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion here, so the waiting caller still
// owns the request and StartAdapter can complete it again.
NTSTATUS SignalLowerDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request to the device below and waits until it completes there; the request stays ours.
NTSTATUS PassDownAndWait(PortClsDevice& context, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalLowerDone, &done, TRUE, TRUE, TRUE);
    // If the lower driver did not pend, this routine has already run. The wait is needed only for
    // STATUS_PENDING, and it must finish before returning because the event lives on this stack.
    if (IoCallDriver(context.lowerDevice, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    return irp->IoStatus.Status;
}

void ReleaseResources(PortClsDevice& context) {
    if (context.resources != nullptr) {
        context.resources->Release();
        // Clearing the field lets a later stop or remove call this again without a second Release.
        context.resources = nullptr;
    }
}

NTSTATUS StartAdapter(PDEVICE_OBJECT device, PortClsDevice& context, PIRP irp) {
    NTSTATUS status = PassDownAndWait(context, irp);
    // A start the PDO refused is completed with its status, and the driver's start routine never
    // runs.
    if (!NT_SUCCESS(status)) return CompleteWith(irp, status);
    const auto& parameters = IoGetCurrentIrpStackLocation(irp)->Parameters.StartDevice;
    PRESOURCELIST resources =
        cvkernel::NewResourceListObject(parameters.AllocatedResourcesTranslated, parameters.AllocatedResources);
    if (resources == nullptr) return CompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES);
    ReleaseResources(context);
    context.resources = resources;
    status = context.startDevice(device, irp, resources);
    // The object is dropped on failure, so resources is held only while the adapter is started.
    if (!NT_SUCCESS(status)) ReleaseResources(context);
    return CompleteWith(irp, status);
}

NTSTATUS RemoveAdapter(PDEVICE_OBJECT device, PortClsDevice& context, PIRP irp) {
    cvkernel::ReleaseSubdevices(context);
    ReleaseResources(context);
    PDEVICE_OBJECT lower = context.lowerDevice;
    irp->IoStatus.Status = STATUS_SUCCESS;
    const NTSTATUS status = PassDown(context, irp);
    // The signature is cleared before deletion so PortClsDeviceOf no longer returns a context for
    // this device.
    context.signature = 0;
    IoDetachDevice(lower);
    IoDeleteDevice(device);
    return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PortClsDevice& context, PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: return StartAdapter(device, context, irp);
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL: return RemoveAdapter(device, context, irp);
    case IRP_MN_STOP_DEVICE:
        cvkernel::ReleaseSubdevices(context);
        ReleaseResources(context);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(context, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE: irp->IoStatus.Status = STATUS_SUCCESS; return PassDown(context, irp);
    default:
        // A PnP request PortCls does not handle goes on untouched; the bus driver answers it.
        return PassDown(context, irp);
    }
}

}  // namespace

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT deviceObject, PIRP irp) {
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    // A filter or pin opened before the adapter went is still closed, and frees what it holds.
    if (major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE) return cvkernel::DispatchKsClose(irp);
    PortClsDevice* context = cvkernel::PortClsDeviceOf(deviceObject);
    if (context == nullptr) return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    if (major != IRP_MJ_PNP) return cvkernel::DispatchKsRequest(*context, irp);
    return DispatchPnp(deviceObject, *context, irp);
}
