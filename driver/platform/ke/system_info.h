// What the kernel says about itself.
#pragma once

#include "driver/platform/base/types.h"

// The version of the emulated system (6.1 build 7601 unless the kernel was configured otherwise); returns
// FALSE (a free build). Any out pointer may be null.
BOOLEAN PsGetVersion(PULONG majorVersion, PULONG minorVersion, PULONG buildNumber, PUNICODE_STRING csdVersion);
