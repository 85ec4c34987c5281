// The Asio control device's protocol for low-latency clients, and the card's place in its client lists.
#pragma once

#include "driver/core/context/card_context.h"
#include "driver/core/context/card_instance.h"
#include "driver/core/control/control_device.h"

namespace corvelmk {

// The dispatch of the Asio control device.
NTSTATUS AsioProtocolDispatch(PDEVICE_OBJECT device, PIRP irp, ControlDeviceDescriptor& descriptor);
// Takes the card's channels off the Asio channel list and the card out of the multi-card unit list.
void RemoveCardFromAsioLists(CardInstance& card);
// A measured clock source of the card changed its rate (event 0, value the rate) or its lock (event 1, value the
// lock state): the low-latency clients bound to it are marked with the new rate or told of the lock.
void AsioClockEvent(CardContext& context, LONG source, LONG event, ULONG value);

}  // namespace corvelmk
