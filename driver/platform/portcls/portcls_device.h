// PortCls' own records: the part of an adapter device's extension that belongs to PortCls, its per-driver
// record, and the resource list object it hands the start routine.
#pragma once

#include "driver/platform/base/list.h"
#include "driver/platform/ke/sync.h"
#include "driver/platform/mm/pool.h"
#include "driver/platform/portcls/portcls.h"

class IAdapterPowerManagement;

namespace cvkernel {

constexpr ULONG kPortClsDriverTag = PoolTag("PcDr");
constexpr ULONG kResourceListTag = PoolTag("PcRl");

// At the start of an adapter device's extension.
struct PortClsDevice {
    ULONG signature;  // kPortClsDeviceSignature once PcAddAdapterDevice has set the device up
    PDEVICE_OBJECT physicalDevice;
    PDEVICE_OBJECT lowerDevice;  // what the adapter device is attached to
    PCPFNSTARTDEVICE startDevice;
    ULONG maxObjects;
    PVOID instance;
    PRESOURCELIST resources;  // held while started
    // Registered subdevices (wave ports, linked through their subdevice entry) and their count, under the lock.
    LIST_ENTRY subdevices;
    ULONG subdeviceCount;
    KSPIN_LOCK subdeviceLock;
    IAdapterPowerManagement* power;  // referenced while registered
};
static_assert(sizeof(PortClsDevice) <= PORT_CLASS_DEVICE_EXTENSION_SIZE);
constexpr ULONG kPortClsDeviceSignature = PoolTag("PcAd");

// The adapter device's PortCls part, or null when the device is not one PcAddAdapterDevice made.
PortClsDevice* PortClsDeviceOf(PDEVICE_OBJECT device);

// A resource list object over pool copies of the two lists (raw may be null: then it has no raw entries).
// Null when out of memory. The caller holds the one reference.
PRESOURCELIST NewResourceListObject(PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST raw);

// Every subdevice still registered goes (as PcUnregisterSubdevice), and the power management interface is
// released: the adapter device stops or goes away.
void ReleaseSubdevices(PortClsDevice& context);

// Requests on the adapter device that are not PnP: creates of filters and pins, their property requests,
// cleanup and close (ks_dispatch.cpp).
NTSTATUS DispatchKsRequest(PortClsDevice& context, PIRP irp);
// Cleanup and close of a kernel-streaming file: also after its adapter device has gone (the file's filter or
// pin holds the port it references), so what the file holds is freed whenever it closes.
NTSTATUS DispatchKsClose(PIRP irp);

}  // namespace cvkernel
