// The run-time library's registry helpers, built on the Zw calls. `relativeTo` picks where `path` starts:
// RTL_REGISTRY_ABSOLUTE (a full kernel path), SERVICES, CONTROL, WINDOWS_NT, DEVICEMAP below the machine's
// well-known keys, or RTL_REGISTRY_HANDLE (`path` is an open key handle). PASSIVE_LEVEL only.
#pragma once

#include "driver/platform/registry/registry_calls.h"

constexpr ULONG RTL_REGISTRY_ABSOLUTE = 0;
constexpr ULONG RTL_REGISTRY_SERVICES = 1;
constexpr ULONG RTL_REGISTRY_CONTROL = 2;
constexpr ULONG RTL_REGISTRY_WINDOWS_NT = 3;
constexpr ULONG RTL_REGISTRY_DEVICEMAP = 4;
constexpr ULONG RTL_REGISTRY_HANDLE = 0x40000000;
// With RtlQueryRegistryValues: a missing key is treated as a key without values.
constexpr ULONG RTL_REGISTRY_OPTIONAL = 0x80000000;

// Creates every missing key along the path.
NTSTATUS RtlCreateRegistryKey(ULONG relativeTo, PWSTR path);
// STATUS_SUCCESS when the key exists.
NTSTATUS RtlCheckRegistryKey(ULONG relativeTo, PWSTR path);
// Writes a value, creating the key path when it is missing.
NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName, ULONG valueType, PVOID valueData,
                               ULONG valueLength);
NTSTATUS RtlDeleteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName);

using RTL_QUERY_REGISTRY_ROUTINE = NTSTATUS(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength,
                                            PVOID Context, PVOID EntryContext);
using PRTL_QUERY_REGISTRY_ROUTINE = RTL_QUERY_REGISTRY_ROUTINE*;

constexpr ULONG RTL_QUERY_REGISTRY_SUBKEY = 0x00000001;
constexpr ULONG RTL_QUERY_REGISTRY_TOPKEY = 0x00000002;
constexpr ULONG RTL_QUERY_REGISTRY_REQUIRED = 0x00000004;
constexpr ULONG RTL_QUERY_REGISTRY_NOVALUE = 0x00000008;
constexpr ULONG RTL_QUERY_REGISTRY_NOEXPAND = 0x00000010;
constexpr ULONG RTL_QUERY_REGISTRY_DIRECT = 0x00000020;
constexpr ULONG RTL_QUERY_REGISTRY_DELETE = 0x00000040;
constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK = 0x00000100;
constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK_SHIFT = 24;

struct RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
};
using PRTL_QUERY_REGISTRY_TABLE = RTL_QUERY_REGISTRY_TABLE*;

// Walks the table (ended by an entry with neither QueryRoutine nor Name):
// - SUBKEY entries switch to the named subkey, TOPKEY back to the path's key;
// - an entry with a Name queries that value; without a Name (and with a routine) every value of the key;
// - DIRECT stores the value in EntryContext: a ULONG-sized or smaller value directly; REG_SZ, REG_EXPAND_SZ
//   and REG_MULTI_SZ into the UNICODE_STRING it points to (a null Buffer is allocated from the pool, free it
//   with RtlFreeUnicodeString; else STATUS_BUFFER_TOO_SMALL when it does not fit); a larger value into a
//   buffer whose first LONG holds minus its size;
// - otherwise QueryRoutine is called with the value, and a failure it returns ends the walk;
// - a missing value: REQUIRED fails with STATUS_OBJECT_NAME_NOT_FOUND, else the default (DefaultType not
//   REG_NONE; a zero DefaultLength is computed for strings and REG_DWORD) is used as if stored, else skipped;
// - TYPECHECK with DIRECT: the stored type must be DefaultType >> 24 (STATUS_OBJECT_TYPE_MISMATCH);
// - DELETE removes the value after it was read.
// REG_EXPAND_SZ values are returned unexpanded.
NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE queryTable, PVOID context,
                                PVOID environment);
