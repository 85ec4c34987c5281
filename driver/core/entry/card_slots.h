// The driver's eight card slots and its card list. A slot is taken at AddDevice (the PnP device and the
// referenced top of its stack) and freed at teardown; the card list holds the started CardInstances sorted by
// card number. Both are changed only in the PnP manager's thread (AddDevice, the start routine under the
// card-start mutex, teardown, unload).
#pragma once

#include "driver/core/context/card_instance.h"

namespace corvelmk {

constexpr LONG kNoSlot = -1;

// The first slot whose PnP device pointer is null, or kNoSlot.
LONG FirstFreeSlot(const DriverGlobals& driver);
// The slot whose device stack `adapterDevice` tops (compared by the tops of both stacks), or kNoSlot.
LONG FindSlotOfAdapter(const DriverGlobals& driver, PDEVICE_OBJECT adapterDevice);
// Disables the slot's card interface, deletes its "State" key unless the slot's last step failed (the report
// stays readable then) and frees the interface link name.
void ReleaseSlotInterface(DriverGlobals& driver, LONG slot);
// Frees the slot: clears its PnP device and drops the reference on its stack top.
void FreeSlot(DriverGlobals& driver, LONG slot);
// Both, interface first.
void ReleaseSlot(DriverGlobals& driver, LONG slot);

// The lowest card number no CardInstance of the list holds.
LONG LowestFreeCardNumber(const DriverGlobals& driver);
// Inserts the card at its place by card number.
void InsertCard(DriverGlobals& driver, CardInstance& card);
// Takes the card out of the list (harmless when it is not in it).
void UnlinkCard(DriverGlobals& driver, CardInstance& card);

}  // namespace corvelmk
