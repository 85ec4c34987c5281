// The dispatch of the card control device and of the card interface's driver files.
#pragma once

#include "driver/core/control/control_device.h"

namespace corvelmk {

// Create and close succeed, cleanup saves the card's settings, device control is the card protocol
// (card_requests.h); nothing else is served.
NTSTATUS CardProtocolDispatch(PDEVICE_OBJECT device, PIRP irp, ControlDeviceDescriptor& descriptor);

}  // namespace corvelmk
