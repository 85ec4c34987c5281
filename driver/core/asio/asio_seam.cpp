// The Asio device protocol and its client lists are not built yet: the Asio device refuses every request, and
// since no card's channels are ever put on the Asio channel list or the unit list, there is nothing to take off.
#include "driver/core/seams/adapter_seams.h"

namespace corvelmk {

NTSTATUS AsioProtocolDispatch(PDEVICE_OBJECT device, PIRP irp, ControlDeviceDescriptor& descriptor) {
    (void)device;
    (void)irp;
    (void)descriptor;
    return STATUS_INVALID_DEVICE_REQUEST;
}

void RemoveCardFromAsioLists(CardInstance& card) { (void)card; }

}  // namespace corvelmk
