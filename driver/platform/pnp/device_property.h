// Properties the PnP manager keeps for a PnP device (asked of its PDO).
#pragma once

#include "driver/platform/io/io_objects.h"

enum DEVICE_REGISTRY_PROPERTY {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
    DevicePropertyCompatibleIDs = 2,
    DevicePropertyLocationInformation = 10,
    DevicePropertyPhysicalDeviceObjectName = 11,
};

// Copies the property into the buffer and sets `resultLength` to its size in bytes. Lists (hardware and
// compatible IDs) are REG_MULTI_SZ: UTF-16 strings, each terminated, the list ended by an empty string; the
// others one terminated string. A buffer too short for the whole property gives STATUS_BUFFER_TOO_SMALL with
// `resultLength` set to the size needed (nothing copied). Not a PDO: STATUS_INVALID_DEVICE_REQUEST; a property
// the device does not have: STATUS_OBJECT_NAME_NOT_FOUND. PASSIVE_LEVEL.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT deviceObject, DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength,
                             PVOID propertyBuffer, PULONG resultLength);
