/*
 * Answers IoGetDeviceProperty for PDOs from the description the I/O manager keeps for each one.
 * PropertyText builds the property's UTF-16 text with AppendString: a REG_MULTI_SZ list for the ID
 * properties, or one terminated string for the others. IoGetDeviceProperty checks the level and
 * arguments, looks up the description, reports the size in bytes, and copies only when the whole
 * text fits.
 */
#include "driver/platform/pnp/device_property.h"

#include "driver/platform/io/io_internal.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/rtl/utf16.h"

#include <cstring>
#include <string>
#include <vector>

using cvkernel::Kernel;
using cvkernel::PdoDescription;

namespace {

// Converts from UTF-8 and appends the terminator. For example, "PCI" adds four characters: 'P',
// 'C', 'I', 0. When conversion fails it returns false, and the caller then reports the property as
// missing.
bool AppendString(std::u16string& out, const std::string& text) {
    std::u16string wide;
    if (!cvkernel::Utf8ToUtf16(text, wide)) return false;
    out += wide;
    out.push_back(u'\0');
    return true;
}

// The property as Windows stores it: a REG_MULTI_SZ list, or one terminated string. False when the device has
// no such property.
bool PropertyText(Kernel& kernel, PDEVICE_OBJECT device, const PdoDescription& description,
                  DEVICE_REGISTRY_PROPERTY property, std::u16string& out) {
    switch (property) {
    case DevicePropertyHardwareID:
    case DevicePropertyCompatibleIDs: {
        const auto& ids = property == DevicePropertyHardwareID ? description.hardwareIds : description.compatibleIds;
        if (ids.empty()) return false;
        for (const std::string& id : ids) {
            if (!AppendString(out, id)) return false;
        }
        // The second terminator ends the list. For example, ids {"A", "BC"} give A\0BC\0\0, which
        // is 6 characters or 12 bytes.
        out.push_back(u'\0');
        return true;
    }
    case DevicePropertyDeviceDescription:
        return !description.description.empty() && AppendString(out, description.description);
    case DevicePropertyLocationInformation:
        return !description.location.empty() && AppendString(out, description.location);
    // An empty name still yields one terminator, so the result is 2 bytes.
    case DevicePropertyPhysicalDeviceObjectName: return AppendString(out, kernel.io().deviceName(device));
    }
    // Any property value outside the switch counts as not present.
    return false;
}

}  // namespace

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT deviceObject, DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength,
                             PVOID propertyBuffer, PULONG resultLength) {
    Kernel& kernel = Kernel::current();
    if (!cvkernel::CheckLevel(kernel, PASSIVE_LEVEL, "IoGetDeviceProperty")) return STATUS_INVALID_PARAMETER;
    if (resultLength == nullptr) return STATUS_INVALID_PARAMETER;
    *resultLength = 0;
    const PdoDescription* description = kernel.io().pdoDescription(deviceObject);
    if (description == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string text;
    if (!PropertyText(kernel, deviceObject, *description, deviceProperty, text)) return STATUS_OBJECT_NAME_NOT_FOUND;
    // The size counts every terminator. With the 6-character list above, this is 12.
    const std::size_t bytes = text.size() * sizeof(WCHAR);
    *resultLength = static_cast<ULONG>(bytes);
    // The size is set before the buffer check, so a caller with too short a buffer learns how much
    // to allocate and can retry.
    if (bufferLength < bytes || (bytes != 0 && propertyBuffer == nullptr)) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(propertyBuffer, text.data(), bytes);
    return STATUS_SUCCESS;
}
