// Control devices: the index search over 000-999 lets several driver instances (or a stale device of an earlier
// load) coexist, each taking the first name that is free; user mode finds the names in the "Devices" keys.
#include "driver/core/control/control_device.h"

#include "driver/core/settings/registry_keys.h"

namespace corvelmk {
namespace {

constexpr WCHAR kDevicePrefix[] = u"\\Device\\";
constexpr WCHAR kLinkPrefix[] = u"\\DosDevices\\";
constexpr ULONG kDevicePrefixChars = sizeof(kDevicePrefix) / sizeof(WCHAR) - 1;
// Room for every name the driver builds: "\DosDevices\" + the longest leaf + three digits.
constexpr ULONG kNameChars = 64;

// The prefix without its leading "\Device\" (the prefix as given when it does not start with it).
PCWSTR LeafOf(PCWSTR prefix) {
    for (ULONG i = 0; i < kDevicePrefixChars; ++i) {
        if (prefix[i] != kDevicePrefix[i]) return prefix;
    }
    return prefix + kDevicePrefixChars;
}

NTSTATUS AppendIndex(UNICODE_STRING& name, LONG index) {
    if (index < 0 || index >= kDeviceNameIndexLimit) return STATUS_INVALID_PARAMETER;
    const WCHAR digits[4] = {static_cast<WCHAR>(u'0' + index / 100), static_cast<WCHAR>(u'0' + index / 10 % 10),
                             static_cast<WCHAR>(u'0' + index % 10), 0};
    return RtlAppendUnicodeToString(&name, digits);
}

// `first` + `second` + the index into `buffer` (kNameChars characters), terminated.
NTSTATUS BuildName(PCWSTR first, PCWSTR second, LONG index, PWCHAR buffer, UNICODE_STRING& name) {
    name.Buffer = buffer;
    name.Length = 0;
    name.MaximumLength = static_cast<USHORT>((kNameChars - 1) * sizeof(WCHAR));
    buffer[0] = 0;
    buffer[kNameChars - 1] = 0;
    NTSTATUS status = RtlAppendUnicodeToString(&name, first);
    if (NT_SUCCESS(status)) status = RtlAppendUnicodeToString(&name, second);
    if (NT_SUCCESS(status)) status = AppendIndex(name, index);
    return status;
}

// The link name in its own pool buffer, owned by the descriptor.
NTSTATUS CreateLink(ControlDeviceDescriptor& descriptor, PUNICODE_STRING deviceName) {
    const SIZE_T bytes = kNameChars * sizeof(WCHAR);
    auto* buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kTagLinkName));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    UNICODE_STRING link{};
    NTSTATUS status = BuildName(kLinkPrefix, LeafOf(descriptor.namePrefix), descriptor.nameIndex, buffer, link);
    if (NT_SUCCESS(status)) status = IoCreateSymbolicLink(&link, deviceName);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer, kTagLinkName);
        return status;
    }
    descriptor.linkName = link;
    return STATUS_SUCCESS;
}

}  // namespace

ControlDeviceDescriptor* DescriptorOf(PDEVICE_OBJECT device) {
    if (device == nullptr || device->DeviceExtension == nullptr) return nullptr;
    return reinterpret_cast<ControlDeviceDescriptor*>(static_cast<UCHAR*>(device->DeviceExtension) +
                                                      kPortClsExtensionPart);
}

NTSTATUS FormatDeviceLeafName(PCWSTR prefix, LONG index, PWCHAR buffer, ULONG capacity) {
    if (prefix == nullptr || buffer == nullptr || capacity == 0) return STATUS_INVALID_PARAMETER;
    const PCWSTR leaf = LeafOf(prefix);
    const ULONG leafChars = WideLength(leaf);
    if (leafChars + 3 + 1 > capacity) return STATUS_BUFFER_TOO_SMALL;
    UNICODE_STRING name{0, static_cast<USHORT>((capacity - 1) * sizeof(WCHAR)), buffer};
    buffer[0] = 0;
    NTSTATUS status = RtlAppendUnicodeToString(&name, leaf);
    if (NT_SUCCESS(status)) status = AppendIndex(name, index);
    return status;
}

NTSTATUS CreateControlDevice(PDRIVER_OBJECT driver, const ControlDeviceDescriptor& templ, PDEVICE_OBJECT* device) {
    *device = nullptr;
    if (driver == nullptr || templ.namePrefix == nullptr) return STATUS_INVALID_PARAMETER;
    WCHAR buffer[kNameChars];
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (LONG index = 0; index < kDeviceNameIndexLimit; ++index) {
        UNICODE_STRING name{};
        status = BuildName(templ.namePrefix, u"", index, buffer, name);
        if (!NT_SUCCESS(status)) return status;
        PDEVICE_OBJECT created = nullptr;
        // Any failure (a name taken by another instance, most often) moves on to the next index.
        status = IoCreateDevice(driver, kDeviceExtensionSize, &name, static_cast<DEVICE_TYPE>(templ.deviceType), 0,
                                FALSE, &created);
        if (!NT_SUCCESS(status)) continue;

        created->Flags |= DO_BUFFERED_IO;
        if (templ.dpcRoutine != nullptr) IoInitializeDpcRequest(created, templ.dpcRoutine);
        RtlZeroMemory(created->DeviceExtension, kDeviceExtensionSize);
        ControlDeviceDescriptor* descriptor = DescriptorOf(created);
        *descriptor = templ;
        descriptor->ownDevice = 1;
        descriptor->nameIndex = index;
        descriptor->linkName = UNICODE_STRING{};
        IoInitializeRemoveLock(&descriptor->removeLock, kTagRemoveLock, 0, 0);
        status = CreateLink(*descriptor, &name);
        if (!NT_SUCCESS(status)) {
            IoDeleteDevice(created);
            return status;
        }
        created->Flags &= ~DO_DEVICE_INITIALIZING;
        *device = created;
        return STATUS_SUCCESS;
    }
    return status;
}

void StopDeviceRequests(PDEVICE_OBJECT device) {
    ControlDeviceDescriptor* descriptor = DescriptorOf(device);
    if (descriptor == nullptr) return;
    // A lock removed before (a second teardown path) has nobody left to wait for.
    if (!NT_SUCCESS(IoAcquireRemoveLock(&descriptor->removeLock, nullptr))) return;
    IoReleaseRemoveLockAndWait(&descriptor->removeLock, nullptr);
}

void DeleteControlDevice(PDEVICE_OBJECT device) {
    if (device == nullptr) return;
    ControlDeviceDescriptor* descriptor = DescriptorOf(device);
    if (descriptor != nullptr && descriptor->linkName.Buffer != nullptr) {
        IoDeleteSymbolicLink(&descriptor->linkName);
        ExFreePoolWithTag(descriptor->linkName.Buffer, kTagLinkName);
        descriptor->linkName = UNICODE_STRING{};
    }
    // A file opened before stays open after the delete and may still send requests: they must find no owner
    // rather than the record that is freed next.
    if (descriptor != nullptr) {
        descriptor->card = nullptr;
        descriptor->owner = nullptr;
    }
    IoDeleteDevice(device);
}

NTSTATUS SaveDeviceName(PCUNICODE_STRING keyPath, const ControlDeviceDescriptor& descriptor) {
    if (keyPath == nullptr || keyPath->Buffer == nullptr || descriptor.namePrefix == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    WCHAR valueName[kNameChars];
    NTSTATUS status = FormatDeviceLeafName(descriptor.namePrefix, descriptor.nameIndex, valueName, kNameChars);
    if (!NT_SUCCESS(status)) return status;
    HANDLE key = nullptr;
    status = OpenKey(keyPath, &key);
    if (!NT_SUCCESS(status)) return status;
    HANDLE devices = nullptr;
    status = CreateSubkey(key, u"Devices", true, &devices);
    if (NT_SUCCESS(status)) {
        status = SetDwordValue(devices, valueName, static_cast<ULONG>(descriptor.deviceType));
        ZwClose(devices);
    }
    ZwClose(key);
    return status;
}

NTSTATUS DeleteDevicesKey(PCUNICODE_STRING keyPath) {
    if (keyPath == nullptr || keyPath->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
    HANDLE key = nullptr;
    NTSTATUS status = OpenKey(keyPath, &key);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    status = DeleteSubkey(key, u"Devices");
    ZwClose(key);
    return status;
}

}  // namespace corvelmk
