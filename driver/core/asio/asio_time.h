// The time stamps of the Asio protocol: nanoseconds from the performance counter.
#pragma once

#include "driver/platform/wdm.h"

namespace corvelmk {

ULONGLONG AsioTimeNs();

}  // namespace corvelmk
