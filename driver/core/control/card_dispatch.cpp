// The dispatch of the card control device and of the card interface's driver files: create and close succeed,
// cleanup saves the card's settings, device control is the card protocol; nothing else is served.
#include "driver/core/control/card_dispatch.h"
#include "driver/core/control/card_requests.h"
#include "driver/core/settings/card_settings.h"
#include "driver/audio/mixer/mixer_engine.h"

namespace corvelmk {

NTSTATUS CardProtocolDispatch(PDEVICE_OBJECT device, PIRP irp, ControlDeviceDescriptor& descriptor) {
    (void)device;
    CardInstance* card = descriptor.card;
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
        case IRP_MJ_CREATE:
        case IRP_MJ_CLOSE:
            return STATUS_SUCCESS;
        case IRP_MJ_CLEANUP:
            // A caller that leaves gives back the meter slots it took, and keeps what it set: the settings go to
            // the card key now, not only at the card's stop. A card that does not run has nothing to save, and
            // the caller's leaving succeeds either way.
            if (card != nullptr && card->context != nullptr) {
                ReleaseMetersOf(*card->context, IoGetCurrentIrpStackLocation(irp)->FileObject);
                (void)SaveCardSettings(*card->context);
            }
            return STATUS_SUCCESS;
        case IRP_MJ_DEVICE_CONTROL:
            // A file still open on a card that has gone (its control device deleted, its adapter released):
            // every request is refused, none answered as if the card were there.
            if (card == nullptr) return STATUS_DELETE_PENDING;
            return CardDeviceControl(card, irp);
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

}  // namespace corvelmk
