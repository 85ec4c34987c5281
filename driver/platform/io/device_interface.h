// Device interfaces: a named way into a PnP device that user mode finds by its interface class. Registering
// gives a symbolic link name of the form
//     "\??\PCI#VEN_1382&DEV_4444&SUBSYS_000110EE&REV_09#<instance>#{class guid}\<reference string>"
// (the device's instance path with '\' written as '#'); enabling makes the link open the device's stack with
// the reference string ("\<reference string>") as the file name. Each interface has a registry key
//     HKLM\System\CurrentControlSet\Control\DeviceClasses\{guid}\##?#<instance path>#{guid}\#<ref>
// whose "Device Parameters" subkey IoOpenDeviceInterfaceRegistryKey opens. All calls PASSIVE_LEVEL only.
#pragma once

#include "driver/platform/base/guid.h"
#include "driver/platform/io/io_objects.h"

// `physicalDeviceObject` must be a PnP device's PDO (else STATUS_INVALID_DEVICE_REQUEST). The link name's buffer
// comes from the pool: free it with RtlFreeUnicodeString. Registering the same interface again gives the same
// name and success.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClassGuid,
                                   PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName);
// Enabling an enabled interface answers STATUS_OBJECT_NAME_EXISTS, disabling a disabled one
// STATUS_OBJECT_NAME_NOT_FOUND; an unknown link name STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable);
// Opens (creating when needed) the interface's "Device Parameters" key; close the handle with ZwClose.
NTSTATUS IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING symbolicLinkName, ACCESS_MASK desiredAccess,
                                          PHANDLE deviceInterfaceKey);

constexpr ULONG DEVICE_INTERFACE_INCLUDE_NONACTIVE = 0x00000001;
// The link names of the class's interfaces (of one PDO when given; enabled ones unless the flag says otherwise)
// as a list of terminated strings ended by an empty one, in pool memory the caller frees with ExFreePool.
NTSTATUS IoGetDeviceInterfaces(const GUID* interfaceClassGuid, PDEVICE_OBJECT physicalDeviceObject, ULONG flags,
                               PWSTR* symbolicLinkList);
