// DMA adapters for bus-master devices. IoGetDmaAdapter gives the adapter object of a PnP device; its
// operations allocate common buffers: memory that the processor reaches at a kernel address and the device
// reaches at a logical (bus) address. Buffers are zero-filled and page aligned, and their logical addresses lie
// below 4 GiB, so a device with 32-bit addressing reaches all of them. The host lets a card's bus-master engine
// into these buffers through the bus view of io_manager.h. Adapters and buffers still outstanding when the
// kernel goes away are reported with the leaks.
#pragma once

#include "driver/platform/io/io_objects.h"
#include "driver/platform/io/resources.h"

// 32-bit values like the kernel's C enums: callers pass any word, 0xFFFFFFFF for "whatever the device has".
enum DMA_WIDTH : ULONG { Width8Bits = 0, Width16Bits = 1, Width32Bits = 2, Width64Bits = 3, MaximumDmaWidth = 5 };
enum DMA_SPEED : ULONG { Compatible = 0, TypeA = 1, TypeB = 2, TypeC = 3, TypeF = 4, MaximumDmaSpeed = 5 };

constexpr ULONG DEVICE_DESCRIPTION_VERSION = 0;
constexpr ULONG DEVICE_DESCRIPTION_VERSION1 = 1;
constexpr ULONG DEVICE_DESCRIPTION_VERSION2 = 2;

struct DEVICE_DESCRIPTION {
    ULONG Version;
    BOOLEAN Master;  // a bus master; the only kind this machine's buses offer
    BOOLEAN ScatterGather;
    BOOLEAN DemandMode;
    BOOLEAN AutoInitialize;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN IgnoreCount;
    BOOLEAN Reserved1;
    BOOLEAN Dma64BitAddresses;
    ULONG BusNumber;
    ULONG DmaChannel;
    INTERFACE_TYPE InterfaceType;
    DMA_WIDTH DmaWidth;
    DMA_SPEED DmaSpeed;
    ULONG MaximumLength;
    ULONG DmaPort;
};
using PDEVICE_DESCRIPTION = DEVICE_DESCRIPTION*;

struct DMA_OPERATIONS;
struct DMA_ADAPTER {
    USHORT Version;
    USHORT Size;
    DMA_OPERATIONS* DmaOperations;
};
using PDMA_ADAPTER = DMA_ADAPTER*;

// Releases the adapter; its common buffers must have been freed first.
using PUT_DMA_ADAPTER = VOID(PDMA_ADAPTER DmaAdapter);
// Null when out of memory; `logicalAddress` receives the bus address of the buffer's first byte.
using ALLOCATE_COMMON_BUFFER = PVOID(PDMA_ADAPTER DmaAdapter, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress,
                                     BOOLEAN CacheEnabled);
// Every argument must be as the allocation gave it (else a broken rule, nothing freed).
using FREE_COMMON_BUFFER = VOID(PDMA_ADAPTER DmaAdapter, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                                PVOID VirtualAddress, BOOLEAN CacheEnabled);
using GET_DMA_ALIGNMENT = ULONG(PDMA_ADAPTER DmaAdapter);

// Operations this machine does not offer are null.
struct DMA_OPERATIONS {
    ULONG Size;
    PUT_DMA_ADAPTER* PutDmaAdapter;
    ALLOCATE_COMMON_BUFFER* AllocateCommonBuffer;
    FREE_COMMON_BUFFER* FreeCommonBuffer;
    PVOID AllocateAdapterChannel;
    PVOID FlushAdapterBuffers;
    PVOID FreeAdapterChannel;
    PVOID FreeMapRegisters;
    PVOID MapTransfer;
    GET_DMA_ALIGNMENT* GetDmaAlignment;
    PVOID ReadDmaCounter;
    PVOID GetScatterGatherList;
    PVOID PutScatterGatherList;
};
using PDMA_OPERATIONS = DMA_OPERATIONS*;

// `physicalDeviceObject` must be a PnP device's PDO; the description must ask for a bus master on the PCI bus
// (anything else: null). `numberOfMapRegisters` receives how many pages one transfer may span. PASSIVE_LEVEL.
PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT physicalDeviceObject, PDEVICE_DESCRIPTION deviceDescription,
                             PULONG numberOfMapRegisters);
