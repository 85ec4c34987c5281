// The device interface class the driver registers on every card; its registry key holds the card's volatile
// "State" key with the start-up report.
#pragma once

#include "driver/platform/base/guid.h"

namespace cvhost {

// {77B07877-B274-4EB8-A50A-C65B89898459}
constexpr GUID kCardInterfaceClass = {0x77B07877, 0xB274, 0x4EB8, {0xA5, 0x0A, 0xC6, 0x5B, 0x89, 0x89, 0x84, 0x59}};

}  // namespace cvhost
