// The port class driver's adapter side: the calls an audio adapter driver makes at entry, at AddDevice and for
// requests it does not serve itself, and the resource list object its start routine receives.
//
// PcAddAdapterDevice creates the adapter's functional device with an extension whose first
// PORT_CLASS_DEVICE_EXTENSION_SIZE bytes belong to PortCls (the rest is the driver's) and attaches it to the
// PDO's stack. When the start request arrives, PcDispatchIrp passes it to the PDO first, then calls the
// driver's start routine with the resource lists. Remove and surprise removal detach and delete the functional
// device; stop and the query/cancel requests succeed; any other request is refused with
// STATUS_INVALID_DEVICE_REQUEST (PnP requests PortCls does not know go on to the PDO untouched, as a PnP
// driver must pass them).
#pragma once

#include "driver/platform/io/io_objects.h"
#include "driver/platform/io/irp.h"
#include "driver/platform/io/resources.h"
#include "driver/platform/portcls/unknown.h"

// PortCls' own part at the start of an adapter device's extension.
constexpr ULONG PORT_CLASS_DEVICE_EXTENSION_SIZE = 64 * sizeof(ULONG_PTR);

// {22C6AC60-851B-11D0-9A7F-00AA0038ACFE}
constexpr GUID IID_IResourceList = {0x22C6AC60, 0x851B, 0x11D0, {0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE}};

// The resources of a started adapter: the translated list and the raw (untranslated) list side by side, entry i
// of one belonging to entry i of the other.
class IResourceList : public IUnknown {
public:
    virtual ULONG NumberOfEntries() = 0;
    virtual ULONG NumberOfEntriesOfType(CM_RESOURCE_TYPE type) = 0;
    // The index-th entry of that type (counted from 0), or null.
    virtual PCM_PARTIAL_RESOURCE_DESCRIPTOR FindTranslatedEntry(CM_RESOURCE_TYPE type, ULONG index) = 0;
    virtual PCM_PARTIAL_RESOURCE_DESCRIPTOR FindUntranslatedEntry(CM_RESOURCE_TYPE type, ULONG index) = 0;
    virtual PCM_RESOURCE_LIST TranslatedList() = 0;
    virtual PCM_RESOURCE_LIST UntranslatedList() = 0;

protected:
    ~IResourceList() = default;
};
using PRESOURCELIST = IResourceList*;

// The driver's start routine: runs at PASSIVE_LEVEL in the PnP manager's thread, after the PDO has started.
// Its status completes the start request.
using PCPFNSTARTDEVICE = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

// Installs PortCls' dispatch routine for every major function and its own unload routine in the driver
// object, and `addDevice` as the driver's AddDevice routine.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPathName,
                                   PDRIVER_ADD_DEVICE addDevice);
// Creates the functional device (unnamed, extension of `deviceExtensionSize` bytes, 0 meaning
// PORT_CLASS_DEVICE_EXTENSION_SIZE; less than that is STATUS_INVALID_PARAMETER), attaches it to the PDO's stack
// and remembers the start routine. `maxObjects` (1 or more) bounds the subdevices registered later.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                            PCPFNSTARTDEVICE startDevice, ULONG maxObjects, ULONG deviceExtensionSize);
// PortCls' handling of a request (see the top of this file).
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT deviceObject, PIRP irp);

// The adapter's own record for a started adapter device (the card instance), kept by PortCls for its later
// calls on the device. STATUS_INVALID_PARAMETER when the device is not an adapter device of PcAddAdapterDevice.
NTSTATUS PcSetAdapterInstance(PDEVICE_OBJECT deviceObject, PVOID instance);
// Null when none was set or the device is not an adapter device.
PVOID PcGetAdapterInstance(PDEVICE_OBJECT deviceObject);
