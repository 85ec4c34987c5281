// Identification of a card from the first string of its PCI hardware ID, and the board's display name in the
// slot's volatile "State" key for user-mode tools.
#include "driver/core/hardware/board_table.h"
#include "driver/core/entry/card_services.h"
#include "driver/platform/io/device_interface.h"
#include "driver/platform/pnp/device_property.h"

namespace corvelmk {
namespace {

constexpr ULONG kTagHardwareId = PoolTag("UNII");
constexpr ULONG kHardwareIdBufferChars = 150;
// The property's size cannot keep changing; a few rounds settle any race with the bus driver.
constexpr int kHardwareIdAttempts = 4;

// Reads the hardware ID list into pool memory; `bytes` receives its length.
NTSTATUS ReadHardwareId(DEVICE_OBJECT* pdo, PWCHAR& buffer, ULONG& bytes) {
    ULONG size = kHardwareIdBufferChars * sizeof(WCHAR);
    NTSTATUS status = STATUS_BUFFER_TOO_SMALL;
    for (int attempt = 0; attempt < kHardwareIdAttempts && status == STATUS_BUFFER_TOO_SMALL; ++attempt) {
        buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(NonPagedPool, size, kTagHardwareId));
        if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        ULONG needed = 0;
        status = IoGetDeviceProperty(pdo, DevicePropertyHardwareID, size, buffer, &needed);
        if (NT_SUCCESS(status)) {
            bytes = needed < size ? needed : size;
            return status;
        }
        ExFreePoolWithTag(buffer, kTagHardwareId);
        buffer = nullptr;
        if (status == STATUS_BUFFER_TOO_SMALL) {
            if (needed <= size) return STATUS_UNSUCCESSFUL;  // a size that cannot help
            size = needed;
        }
    }
    return status;
}

// Length of the first string of the list, in characters.
ULONG FirstStringChars(PCWSTR list, ULONG bytes) {
    const ULONG limit = bytes / sizeof(WCHAR);
    ULONG chars = 0;
    while (chars < limit && list[chars] != 0) ++chars;
    return chars;
}

}  // namespace

NTSTATUS WriteSlotDisplayName(int slot, PCWSTR displayName) {
    if (g_driver == nullptr || slot < 0 || slot >= kMaxCards || displayName == nullptr) return STATUS_INVALID_PARAMETER;
    HANDLE interfaceKey = nullptr;
    NTSTATUS status =
        IoOpenDeviceInterfaceRegistryKey(&g_driver->interfaceLinks[slot], KEY_ALL_ACCESS, &interfaceKey);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING stateName = RTL_CONSTANT_STRING(u"State");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &stateName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, interfaceKey,
                               nullptr);
    HANDLE stateKey = nullptr;
    status = ZwCreateKey(&stateKey, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_VOLATILE, nullptr);
    if (NT_SUCCESS(status)) {
        UNICODE_STRING valueName = RTL_CONSTANT_STRING(u"DisplayName");
        ULONG chars = 0;
        while (displayName[chars] != 0) ++chars;
        status = ZwSetValueKey(stateKey, &valueName, 0, REG_SZ, const_cast<PWCHAR>(displayName),
                               (chars + 1) * sizeof(WCHAR));
        ZwClose(stateKey);
    }
    ZwClose(interfaceKey);
    return status;
}

NTSTATUS IdentifyBoard(DEVICE_OBJECT* pdo, int slot, BoardIdentity& identity, IdentifyKind& kind) {
    kind = IdentifyKind::UnknownBoard;
    identity = {};
    PWCHAR buffer = nullptr;
    ULONG bytes = 0;
    const NTSTATUS status = ReadHardwareId(pdo, buffer, bytes);
    if (!NT_SUCCESS(status)) return status;

    const BOOLEAN parsed = ParseHardwareId(buffer, FirstStringChars(buffer, bytes), identity);
    ExFreePoolWithTag(buffer, kTagHardwareId);
    if (!parsed) return STATUS_UNSUCCESSFUL;

    const BoardTableRow* nameRow = nullptr;
    kind = MatchBoardTable(identity, &nameRow);
    if (kind == IdentifyKind::UnknownBoard) return STATUS_UNSUCCESSFUL;
    // The name is for tools only; a card whose State key cannot be written is still identified.
    WriteSlotDisplayName(slot, nameRow->displayName);
    return status;
}

}  // namespace corvelmk
