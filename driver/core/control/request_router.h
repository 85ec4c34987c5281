// The request router, installed for create, close, read, write, device control and cleanup. Requests for the
// driver's own control devices go to the device's own dispatch (under its lock routine); requests on the card
// interface's driver files go to the adapter device's own dispatch; everything else goes to PortCls.
#pragma once

#include "driver/core/control/control_device.h"

namespace corvelmk {

// The card interface's reference string: a create on the adapter device with this file name opens a driver file.
inline constexpr WCHAR kCardInterfaceReference[] = u"{8AABA140-29B9-407a-B57B-E27237A831E4}";

// The driver's dispatch routine for the six routed major functions.
DRIVER_DISPATCH RouteRequest;

// The lock routine of the Sys device and of every adapter device: takes (kLockBefore) and releases
// (kLockAfter) the driver-wide configuration mutex.
NTSTATUS LockConfiguration(ControlDeviceDescriptor& descriptor, LONG phase);

// The Sys device's dispatch: every request is refused with STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS SysDeviceDispatch(PDEVICE_OBJECT device, PIRP irp, ControlDeviceDescriptor& descriptor);

// A file object the router opened on an adapter device through the card interface's reference string.
bool IsDriverFile(const FILE_OBJECT* file);

}  // namespace corvelmk
