/*
 * Decides, for each PnP request on a PortCls adapter device, whether the card behind it may go,
 * sets or clears its pending flags, or tears it down. The request then passes on to PortCls. A
 * refusal or a failed teardown completes the IRP here instead, so PortCls never sees it. Requests
 * that arrive without globals, without a descriptor, or on a device whose descriptor has ownDevice
 * set go straight to PortCls.
 */
#include "driver/core/entry/pnp_filter.h"

#include "driver/core/entry/card_services.h"
#include "driver/core/entry/card_teardown.h"
#include "driver/core/control/control_device.h"
#include "driver/platform/portcls/portcls.h"

namespace corvelmk {
namespace {

// Completes the request with no priority boost and returns the same status to the dispatcher.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

NTSTATUS PnpFilter(PDEVICE_OBJECT device, PIRP irp) {
    ControlDeviceDescriptor* descriptor = DescriptorOf(device);
    if (g_driver == nullptr || descriptor == nullptr || descriptor->ownDevice != 0) return PcDispatchIrp(device, irp);
    CardInstance* card = descriptor->card;

    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_QUERY_REMOVE_DEVICE:
        if (card != nullptr) {
            // A busy card refuses the query and the remove-pending flag stays clear, so a later
            // cancel has nothing to undo.
            if (CardBusyCount(*card) != 0) return Complete(irp, STATUS_UNSUCCESSFUL);
            card->flags |= kCardRemovePending;
        }
        break;
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        if (card != nullptr) {
            const NTSTATUS status = TeardownCard(card);
            if (!NT_SUCCESS(status)) return Complete(irp, status);
        } else {
            // A start that failed before the card existed still holds the slot; a removal may not fail.
            ReleaseCardlessAdapter(*g_driver, device);
        }
        break;
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        if (card != nullptr) card->flags &= ~kCardRemovePending;
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
        // Only a started card is checked for being busy; a query stop on any other card passes
        // through.
        if (card != nullptr && (card->flags & kCardStarted) != 0) {
            if (CardBusyCount(*card) != 0) return Complete(irp, STATUS_UNSUCCESSFUL);
            card->flags |= kCardStopPending;
        }
        break;
    case IRP_MN_CANCEL_STOP_DEVICE:
        if (card != nullptr) card->flags &= ~kCardStopPending;
        break;
    default:
        break;
    }
    return PcDispatchIrp(device, irp);
}

}  // namespace corvelmk
