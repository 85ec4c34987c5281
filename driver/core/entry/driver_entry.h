// Where the operating system enters the driver: the entry builds the driver globals and the two driver-wide
// control devices; the unload takes everything down again, then hands over to PortCls' own unload.
#pragma once

#include "driver/core/context/driver_globals.h"

// The entry of the driver "corvelmk", under the global name the loader looks for; `registryPath` is the
// service's key.
DRIVER_INITIALIZE DriverEntry;

namespace corvelmk {

// The driver's unload routine: its cleanup, then the unload routine PortCls had installed.
DRIVER_UNLOAD DriverUnload;

// The driver's ASCII name, "Corvel MK Single/Multicard" (set at entry; empty before).
const char* DriverName();

// Defaults of the driver-wide values of the parameters key.
constexpr ULONG kDefaultMinMappingSize = 128;
constexpr ULONG kDefaultTimerIntervalUs = 500;

}  // namespace corvelmk
