// The Asio control device's protocol for low-latency clients, and the card's place in its client lists.
#pragma once

#include "driver/core/context/card_context.h"
#include "driver/core/context/card_instance.h"
#include "driver/core/control/control_device.h"

namespace corvelmk {

// The driver-wide lists of the protocol, made at driver entry before the Asio device and freed at unload.
NTSTATUS InitAsioProtocol();
// Frees every client and file record still there (after every card is gone).
void ShutdownAsioProtocol();
// The dispatch of the Asio control device.
NTSTATUS AsioProtocolDispatch(PDEVICE_OBJECT device, PIRP irp, ControlDeviceDescriptor& descriptor);
// Puts the card's pairs on the Asio channel list (record pairs, then play pairs, group by group), when it starts.
void AddCardToAsioLists(CardInstance& card);
// Takes the card's channels off the Asio channel list and the card out of the multi-card unit list: the units
// of which it is a member are released, and what the clients hold of it is freed.
void RemoveCardFromAsioLists(CardInstance& card);
// A measured clock source of the card changed its rate (event 0, value the rate) or its lock (event 1, value the
// lock state): the low-latency clients bound to it are marked with the new rate or told of the lock.
void AsioClockEvent(CardContext& context, LONG source, LONG event, ULONG value);
// The clock-source list of the multi-card unit: the first unit's (empty while no unit exists). Answers its
// length and copies the names of the first `capacity` entries, 32 bytes each (not terminated when full).
LONG AsioUnitClockList(CHAR (*names)[32], LONG capacity);
// The card reached a block (block DPC, card spin lock held): the units it belongs to are signalled once every
// member card has reached it.
void SignalAsioBlock(CardContext& context);

}  // namespace corvelmk
