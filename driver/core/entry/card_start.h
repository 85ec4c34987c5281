// How a card comes up: AddDevice takes a slot and creates the PortCls adapter device, the start routine finds
// the slot and identifies the board, and CreateNewCardInstance runs the start-up steps, keeping the slot's
// start-up report as it goes.
#pragma once

#include "driver/core/context/card_instance.h"
#include "driver/platform/portcls/portcls.h"

namespace corvelmk {

// The card interface class {77B07877-B274-4EB8-A50A-C65B89898459}.
inline constexpr GUID kCardInterfaceClass = {
    0x77B07877, 0xB274, 0x4EB8, {0xA5, 0x0A, 0xC6, 0x5B, 0x89, 0x89, 0x84, 0x59}};

// Registers and enables the card interface, takes the first free slot and creates the adapter device.
DRIVER_ADD_DEVICE AddDevice;

// PortCls' start routine: holds the card-start mutex throughout, finds the slot, identifies the board and runs
// CreateNewCardInstance.
NTSTATUS StartDevice(PDEVICE_OBJECT adapterDevice, PIRP irp, PRESOURCELIST resources);

// The start-up steps of a card in the slot the adapter device's descriptor names. The slot's report is written
// at the end whatever the outcome; a failure leaves what was built for the teardown.
NTSTATUS CreateNewCardInstance(PDEVICE_OBJECT adapterDevice, PIRP irp, PRESOURCELIST resources, IdentifyKind kind,
                               const BoardIdentity& identity);

// Step 1: the CardInstance with the lowest free card number, its card key and its card control device, linked
// to the adapter device. On failure nothing is left.
NTSTATUS CreateCardInstance(PDEVICE_OBJECT adapterDevice, CardInstance** created);

// Step 2: exactly one memory window (mapped non-cached), exactly one interrupt and no port range.
// STATUS_DEVICE_CONFIGURATION_ERROR otherwise; STATUS_INVALID_ADDRESS when the window cannot be mapped.
NTSTATUS TakeCardResources(CardInstance& card, PRESOURCELIST resources);

}  // namespace corvelmk
