// Taking a card down (PnP remove, stop, surprise removal) and the card part of the driver's unload. Both
// tolerate every partly built state a failed start can leave: each resource is released only if it is there.
#pragma once

#include "driver/core/context/card_instance.h"

namespace corvelmk {

// Tears the card down in the fixed order: slot interface, interrupt service, DMA buffer, card context, card
// instance with its control device, slot. STATUS_INVALID_PARAMETER for a null card.
NTSTATUS TeardownCard(CardInstance* card);

// The adapter device of a slot that has no card (its start failed before the card instance existed, or the
// card is gone already): frees the slot the device's stack holds, if any.
void ReleaseCardlessAdapter(DriverGlobals& driver, PDEVICE_OBJECT adapterDevice);

// Unload: stops the interrupt service of every listed card first, then destroys their contexts and frees the
// instances with their control devices, and frees every slot still taken.
void UnloadCards(DriverGlobals& driver);

}  // namespace corvelmk
