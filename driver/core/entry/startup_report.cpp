/*
 * Opens, deletes and fills the "State" subkey under a card interface's device interface registry
 * key. Each helper opens the interface key itself and closes it before returning, so no interface
 * key handle outlives a call. WriteStartupReport reads the slot's CardInitRecord from the driver
 * globals and writes all five of its values into that key.
 */
#include "driver/core/entry/startup_report.h"

#include "driver/core/settings/registry_keys.h"

namespace corvelmk {

NTSTATUS OpenStateKey(PUNICODE_STRING interfaceLink, PHANDLE stateKey) {
    *stateKey = nullptr;
    if (interfaceLink == nullptr || interfaceLink->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
    HANDLE interfaceKey = nullptr;
    NTSTATUS status = IoOpenDeviceInterfaceRegistryKey(interfaceLink, KEY_ALL_ACCESS, &interfaceKey);
    if (!NT_SUCCESS(status)) return status;
    status = CreateSubkey(interfaceKey, u"State", true, stateKey);
    ZwClose(interfaceKey);
    return status;
}

NTSTATUS DeleteStateKey(PUNICODE_STRING interfaceLink) {
    if (interfaceLink == nullptr || interfaceLink->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
    HANDLE interfaceKey = nullptr;
    NTSTATUS status = IoOpenDeviceInterfaceRegistryKey(interfaceLink, KEY_ALL_ACCESS, &interfaceKey);
    if (!NT_SUCCESS(status)) return status;
    status = DeleteSubkey(interfaceKey, u"State");
    ZwClose(interfaceKey);
    return status;
}

NTSTATUS WriteStartupReport(LONG slot) {
    // Valid slots are 0 to kMaxCards - 1. Out-of-range slots and calls made before the globals
    // exist are refused before any key is opened.
    if (slot < 0 || slot >= kMaxCards || g_driver == nullptr) return STATUS_INVALID_PARAMETER;
    const CardInitRecord& record = g_driver->initRecords[slot];
    HANDLE state = nullptr;
    NTSTATUS status = OpenStateKey(&g_driver->interfaceLinks[slot], &state);
    if (!NT_SUCCESS(status)) return status;
    // Every value is attempted; the first failure is the answer.
    const NTSTATUS results[] = {
        SetDwordValue(state, u"InitStage", static_cast<ULONG>(record.InitStage)),
        SetDwordValue(state, u"CardId", static_cast<ULONG>(record.CardId)),
        SetDwordValue(state, u"InitMajor", static_cast<ULONG>(record.InitMajor)),
        SetDwordValue(state, u"InitMinor", static_cast<ULONG>(record.InitMinor)),
        SetStringValue(state, u"InitMsg", record.InitMsg != nullptr ? record.InitMsg : kMsgNone),
    };
    // The key is closed after all five writes and before any result is examined.
    ZwClose(state);
    // Results are checked in array order. If both InitMinor and InitMsg fail, for example,
    // InitMinor's status is returned.
    for (const NTSTATUS result : results) {
        if (!NT_SUCCESS(result)) return result;
    }
    return STATUS_SUCCESS;
}

}  // namespace corvelmk
