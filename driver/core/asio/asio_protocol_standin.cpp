// Stand-in for the Asio device protocol: refuses every low-latency request and keeps no client lists yet.
//
// The Asio device protocol and its client lists are not built yet: the Asio device refuses every request, and
// since no card's channels are ever put on the Asio channel list or the unit list, there is nothing to take off.
#include "driver/core/asio/asio_protocol.h"

namespace corvelmk {

NTSTATUS AsioProtocolDispatch(PDEVICE_OBJECT device, PIRP irp, ControlDeviceDescriptor& descriptor) {
    (void)device;
    (void)irp;
    (void)descriptor;
    return STATUS_INVALID_DEVICE_REQUEST;
}

void RemoveCardFromAsioLists(CardInstance& card) { (void)card; }

// With no client list there is no client to tell.
void AsioClockEvent(CardContext& context, LONG source, LONG event, ULONG value) {
    (void)context;
    (void)source;
    (void)event;
    (void)value;
}

}  // namespace corvelmk
