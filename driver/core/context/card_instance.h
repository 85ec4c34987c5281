// The PnP-level record of a started card: non-paged pool (tag "PCI "), zero-filled, freed when the card goes.
#pragma once

#include "driver/core/hardware/board_identity.h"
#include "driver/core/context/driver_globals.h"

struct DMA_ADAPTER;

namespace corvelmk {

struct CardContext;

constexpr ULONG kCardStarted = 0x1;
constexpr ULONG kCardStopPending = 0x2;
constexpr ULONG kCardRemovePending = 0x8;

constexpr int kMaxMemoryWindows = 1;
constexpr int kMaxInterruptResources = 1;
constexpr int kMaxPortResources = 1;

struct MemoryWindow {
    PVOID address;  // kernel-virtual, mapped non-cached
    ULONG length;
    USHORT flags;
};

struct InterruptResource {
    ULONG level;
    ULONG vector;
    KAFFINITY affinity;
    USHORT flags;
};

struct PortResource {
    ULONGLONG start;
    ULONG length;
};

struct CardInstance {
    LONG cardNumber;
    BoardIdentity identity;
    UNICODE_STRING cardKeyPath;  // parameters key path + "\card" + number
    ULONG memoryWindowCount;
    MemoryWindow memoryWindows[kMaxMemoryWindows];
    ULONG interruptCount;
    InterruptResource interrupts[kMaxInterruptResources];
    ULONG portCount;
    PortResource ports[kMaxPortResources];
    DMA_ADAPTER* dmaAdapter;
    ULONGLONG dmaLogicalAddress;
    PVOID dmaVirtualAddress;
    ULONG dmaLength;
    ULONG flags;  // kCardStarted, kCardStopPending, kCardRemovePending
    DriverGlobals* driver;
    DEVICE_OBJECT* cardControlDevice;  // "\Device\corvelmkCrd..." (null when its creation failed)
    DEVICE_OBJECT* adapterDevice;      // PortCls functional device
    DEVICE_OBJECT* dpcDevice;          // whose DPC object serves the interrupt
    CardContext* context;              // null until InitOsIndependent
    PVOID releasedInterface;
    KSPIN_LOCK interruptSpinLock;
    PKINTERRUPT interruptObject;
    LONG timerListed;  // on the driver's timer card list
    ULONGLONG dmaBookkeeping[3];
    CardInstance* previous;
    CardInstance* next;
};

}  // namespace corvelmk
