// What backs a physical address range of device memory: the host adapts a card's register window to this and
// registers it with the kernel's I/O space (io_manager.h). Calls may come from any thread and at any level,
// interrupt routines included.
#pragma once

#include "driver/platform/base/types.h"

namespace cvkernel {

class RegisterTarget {
public:
    virtual ~RegisterTarget() = default;
    // `offset` is in bytes from the start of the registered range and lies inside it.
    virtual ULONG Read32(ULONGLONG offset) = 0;
    virtual void Write32(ULONGLONG offset, ULONG value) = 0;
};

}  // namespace cvkernel
