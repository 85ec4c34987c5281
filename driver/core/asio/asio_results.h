// The Asio protocol's result codes (Win32-style numbers) and the status each one completes its request with.
#pragma once

#include "driver/platform/wdm.h"

namespace corvelmk {

enum AsioResult : ULONG {
    kAsioOk = 0,
    kAsioUnknownCommand = 1,
    kAsioBadHandle = 6,
    kAsioNoMemory = 14,
    kAsioNoBuffers = 21,
    kAsioBadSize = 24,
    kAsioRateRefused = 32,
    kAsioUnknownChannel = 55,
    kAsioSelectionRefused = 82,
    kAsioClientExists = 85,
    kAsioNoOutput = 87,
    kAsioChannelTaken = 106,
    kAsioNotCreated = 120,
    kAsioSizeCheck = 195,
    kAsioNoChannelList = 232,
    kAsioBadAddress = 487,
    kAsioNoClientList = 1009,
    kAsioIndexRange = 1413,
    kAsioNoResources = 1450,
    kAsioBadPriority = 1800,
    kAsioNoClockList = 4002,
};

// The status a request with `result` completes with.
NTSTATUS AsioResultStatus(ULONG result);

}  // namespace corvelmk
