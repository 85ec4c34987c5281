// The parts of a wave filter's pins that an in-process audio stack reaches beside the request path: the
// subscriber of a pin's notifications and the pin's cyclic buffer. Filters and pins themselves are files (see
// portcls_wave.h); these calls take the pin's file object. ks_client.h wraps them with the requests.
#pragma once

#include "driver/platform/io/io_objects.h"

namespace cvkernel {

// Called at DISPATCH_LEVEL, inside the block service of the card, every time the pin's stream reports that
// the pump moved data. It must not block, wait or allocate paged memory.
using KsPinNotify = void (*)(PVOID context);

// Sets (or with a null routine clears) the pin's subscriber. When this returns, the previous subscriber is not
// running and will not be called again. STATUS_INVALID_PARAMETER for a file that is not a pin,
// STATUS_DEVICE_REMOVED for a pin whose filter went away. PASSIVE_LEVEL.
NTSTATUS KsPinSetNotify(PFILE_OBJECT pinFile, KsPinNotify routine, PVOID context);

struct KsPinBuffer {
    PVOID address = nullptr;  // kernel address of the cyclic buffer (valid while the pin's stream lives)
    ULONG size = 0;           // usable bytes
    int fd = -1;              // a duplicate of the buffer's memory file (the caller closes it), -1 on failure
};
// The pin's cyclic buffer. STATUS_INVALID_PARAMETER for a file that is not a pin, STATUS_DEVICE_REMOVED for a
// pin whose stream is gone. PASSIVE_LEVEL.
NTSTATUS KsPinGetBuffer(PFILE_OBJECT pinFile, KsPinBuffer* buffer);

}  // namespace cvkernel
