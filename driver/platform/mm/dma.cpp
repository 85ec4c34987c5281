/*
 * Entry point for IoGetDmaAdapter. It checks for PASSIVE_LEVEL and a non-null description, then
 * leaves the PDO and description checks to the DMA space of the kernel's I/O manager.
 */
#include "driver/platform/mm/dma.h"

#include "driver/platform/mm/dma_space.h"
#include "driver/platform/io/io_internal.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/ke/kernel.h"

PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT physicalDeviceObject, PDEVICE_DESCRIPTION deviceDescription,
                             PULONG numberOfMapRegisters) {
    cvkernel::Kernel& kernel = cvkernel::Kernel::current();
    if (!cvkernel::CheckLevel(kernel, PASSIVE_LEVEL, "IoGetDmaAdapter")) return nullptr;
    if (deviceDescription == nullptr) return nullptr;
    return kernel.io().dma().getAdapter(physicalDeviceObject, *deviceDescription, numberOfMapRegisters);
}
