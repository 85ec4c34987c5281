/*
 * Entry points for device memory, each forwarding to the current kernel's I/O space. Mapping and
 * unmapping first check that the caller runs at most at DISPATCH_LEVEL. The register accessors
 * check no level.
 */
#include "driver/platform/mm/io_space.h"

#include "driver/platform/mm/device_memory.h"
#include "driver/platform/io/io_internal.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/ke/kernel.h"

using cvkernel::Kernel;

PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, SIZE_T numberOfBytes, MEMORY_CACHING_TYPE) {
    Kernel& kernel = Kernel::current();
    if (!cvkernel::CheckLevel(kernel, DISPATCH_LEVEL, "MmMapIoSpace")) return nullptr;
    // A negative physical address is refused here, before the cast to ULONGLONG would turn it into
    // a huge unsigned address.
    if (physicalAddress.QuadPart < 0) return nullptr;
    return kernel.io().space().map(static_cast<ULONGLONG>(physicalAddress.QuadPart), numberOfBytes);
}

void MmUnmapIoSpace(PVOID baseAddress, SIZE_T numberOfBytes) {
    Kernel& kernel = Kernel::current();
    if (!cvkernel::CheckLevel(kernel, DISPATCH_LEVEL, "MmUnmapIoSpace")) return;
    kernel.io().space().unmap(baseAddress, numberOfBytes);
}

ULONG READ_REGISTER_ULONG(volatile ULONG* registerAddress) {
    return Kernel::current().io().space().read32(registerAddress);
}

void WRITE_REGISTER_ULONG(volatile ULONG* registerAddress, ULONG value) {
    Kernel::current().io().space().write32(registerAddress, value);
}
