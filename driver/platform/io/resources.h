// Hardware resource lists, as the PnP manager gives them with the start request: one full descriptor per bus,
// each holding partial descriptors for memory ranges, interrupts, I/O port ranges. The raw list is the bus's
// view; the translated list is what the processor sees (kernel interrupt vector and level, physical address).
#pragma once

#include "driver/platform/mm/io_space.h"
#include "driver/platform/base/types.h"

enum INTERFACE_TYPE {
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa = 1,
    PCIBus = 5,
    PNPBus = 15,
    MaximumInterfaceType = 18,
};

enum CM_RESOURCE_TYPE : UCHAR {
    CmResourceTypeNull = 0,
    CmResourceTypePort = 1,
    CmResourceTypeInterrupt = 2,
    CmResourceTypeMemory = 3,
    CmResourceTypeDma = 4,
    CmResourceTypeDeviceSpecific = 5,
    CmResourceTypeBusNumber = 6,
};

enum CM_SHARE_DISPOSITION : UCHAR {
    CmResourceShareUndetermined = 0,
    CmResourceShareDeviceExclusive = 1,
    CmResourceShareDriverExclusive = 2,
    CmResourceShareShared = 3,
};

// Flags of an interrupt descriptor.
constexpr USHORT CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE = 0x0000;
constexpr USHORT CM_RESOURCE_INTERRUPT_LATCHED = 0x0001;
// Flags of a memory descriptor.
constexpr USHORT CM_RESOURCE_MEMORY_READ_WRITE = 0x0000;
constexpr USHORT CM_RESOURCE_MEMORY_PREFETCHABLE = 0x0004;
// Flags of a port descriptor.
constexpr USHORT CM_RESOURCE_PORT_MEMORY = 0x0000;
constexpr USHORT CM_RESOURCE_PORT_IO = 0x0001;

struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;              // CM_RESOURCE_TYPE
    UCHAR ShareDisposition;  // CM_SHARE_DISPOSITION
    USHORT Flags;
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Generic;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Port;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Memory;
        struct {
            ULONG Level;  // translated: the KIRQL of the interrupt
            ULONG Vector;
            KAFFINITY Affinity;
        } Interrupt;
        struct {
            ULONG Channel;
            ULONG Port;
            ULONG Reserved1;
        } Dma;
        struct {
            ULONG DataSize;
            ULONG Reserved1;
            ULONG Reserved2;
        } DeviceSpecificData;
    } u;
};
using PCM_PARTIAL_RESOURCE_DESCRIPTOR = CM_PARTIAL_RESOURCE_DESCRIPTOR*;

// Variable length: Count descriptors, the first of them in place.
struct CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
};
using PCM_PARTIAL_RESOURCE_LIST = CM_PARTIAL_RESOURCE_LIST*;

struct CM_FULL_RESOURCE_DESCRIPTOR {
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    CM_PARTIAL_RESOURCE_LIST PartialResourceList;
};
using PCM_FULL_RESOURCE_DESCRIPTOR = CM_FULL_RESOURCE_DESCRIPTOR*;

// Variable length: Count full descriptors (the PnP manager gives one, for the card's bus).
struct CM_RESOURCE_LIST {
    ULONG Count;
    CM_FULL_RESOURCE_DESCRIPTOR List[1];
};
using PCM_RESOURCE_LIST = CM_RESOURCE_LIST*;
