/*
 * Hands a driver a DMA adapter for its physical device object by passing the device description to
 * the kernel's DMA manager, at passive level only.
 */
#include "driver/platform/dma.h"

#include "driver/platform/dma_space.h"
#include "driver/platform/io_internal.h"
#include "driver/platform/io_manager.h"
#include "driver/platform/kernel.h"

PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT physicalDeviceObject, PDEVICE_DESCRIPTION deviceDescription,
                             PULONG numberOfMapRegisters) {
    cvkernel::Kernel& kernel = cvkernel::Kernel::current();
    if (!cvkernel::CheckLevel(kernel, PASSIVE_LEVEL, "IoGetDmaAdapter")) return nullptr;
    // The call returns only a pointer, so a missing description yields no adapter instead of a
    // status.
    if (deviceDescription == nullptr) return nullptr;
    return kernel.io().dma().getAdapter(physicalDeviceObject, *deviceDescription, numberOfMapRegisters);
}
