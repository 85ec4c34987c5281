/*
 * Builds kernel registry paths in fixed-size pool buffers and wraps the Zw key and value calls the
 * adapter entry uses. A path is allocated once with AllocateKeyPath, grown by the Append helpers,
 * passed to OpenKey or QueryDwordValue, and released with FreeKeyPath. Every key is opened with
 * case-insensitive names and a kernel handle. DWORD reads go through one private reader that
 * accepts only a four-byte REG_DWORD, and SetDwordValue uses that reader to skip writes that would
 * not change the value.
 */
#include "driver/core/settings/registry_keys.h"

namespace corvelmk {
namespace {

// The counted part stops one character short of the buffer, so the zeroed last character always terminates it.
constexpr USHORT kKeyPathMaxBytes = (kKeyPathBufferChars - 1) * sizeof(WCHAR);

void InitAttributes(OBJECT_ATTRIBUTES& attributes, UNICODE_STRING& name, HANDLE root) {
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
}

}  // namespace

// A null pointer counts as zero characters, so SetStringValue and other callers need no separate
// check.
ULONG WideLength(PCWSTR text) {
    ULONG chars = 0;
    if (text != nullptr) {
        while (text[chars] != 0) ++chars;
    }
    return chars;
}

NTSTATUS AllocateKeyPath(UNICODE_STRING& path) {
    const SIZE_T bytes = kKeyPathBufferChars * sizeof(WCHAR);
    path.Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kTagKeyPath));
    path.Length = 0;
    // Both lengths are zeroed before the allocation is checked, so a failed path looks empty and
    // FreeKeyPath can still be given it.
    path.MaximumLength = 0;
    if (path.Buffer == nullptr) return STATUS_NO_MEMORY;
    RtlZeroMemory(path.Buffer, bytes);
    // MaximumLength is set only once the buffer is zeroed: (256 - 1) * 2 = 510 bytes, so the
    // append routines fill at most 255 characters and the 256th stays zero as the terminator.
    path.MaximumLength = kKeyPathMaxBytes;
    return STATUS_SUCCESS;
}

void FreeKeyPath(UNICODE_STRING& path) {
    if (path.Buffer != nullptr) ExFreePoolWithTag(path.Buffer, kTagKeyPath);
    // Resetting to an empty string makes a second FreeKeyPath on the same path do nothing.
    path = UNICODE_STRING{};
}

NTSTATUS AppendToKeyPath(UNICODE_STRING& path, PCWSTR text) { return RtlAppendUnicodeToString(&path, text); }

NTSTATUS AppendStringToKeyPath(UNICODE_STRING& path, PCUNICODE_STRING text) {
    return RtlAppendUnicodeStringToString(&path, text);
}

NTSTATUS AppendNumberToKeyPath(UNICODE_STRING& path, ULONG number) {
    // Twelve characters hold the ten digits of the largest ULONG, 4294967295. The counted maximum
    // of 22 bytes keeps the last character zero.
    WCHAR digits[12] = {};
    UNICODE_STRING text{0, sizeof(digits) - sizeof(WCHAR), digits};
    const NTSTATUS status = RtlIntegerToUnicodeString(number, 10, &text);
    if (!NT_SUCCESS(status)) return status;
    return RtlAppendUnicodeStringToString(&path, &text);
}

NTSTATUS OpenKey(PCUNICODE_STRING path, PHANDLE key) {
    // A local copy, because InitAttributes takes a non-const UNICODE_STRING reference and `path`
    // is const.
    UNICODE_STRING name = *path;
    OBJECT_ATTRIBUTES attributes;
    InitAttributes(attributes, name, nullptr);
    return ZwOpenKey(key, KEY_ALL_ACCESS, &attributes);
}

NTSTATUS CreateSubkey(HANDLE parent, PCWSTR name, bool isVolatile, PHANDLE key) {
    UNICODE_STRING subkey;
    RtlInitUnicodeString(&subkey, name);
    OBJECT_ATTRIBUTES attributes;
    InitAttributes(attributes, subkey, parent);
    return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr,
                       isVolatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE, nullptr);
}

NTSTATUS DeleteSubkey(HANDLE parent, PCWSTR name) {
    UNICODE_STRING subkey;
    RtlInitUnicodeString(&subkey, name);
    OBJECT_ATTRIBUTES attributes;
    InitAttributes(attributes, subkey, parent);
    HANDLE key = nullptr;
    NTSTATUS status = ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes);
    // A subkey that is already gone counts as deleted, so repeated teardown calls succeed.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    // ZwDeleteKey acts through the open handle, and that handle must still be closed afterwards.
    status = ZwDeleteKey(key);
    ZwClose(key);
    return status;
}

namespace {

// The REG_DWORD `name` of the open `key`; FALSE when it is missing, of another type or cannot be read.
BOOLEAN ReadDword(HANDLE key, PCWSTR name, ULONG& value) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    // The fixed part of the answer and four bytes of data.
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        // Exactly one DWORD of data fits. A longer value makes the query return an overflow
        // status, which NT_SUCCESS rejects, so it reads as unreadable.
        UCHAR bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    } answer{};
    ULONG length = 0;
    const NTSTATUS status =
        ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, &answer, sizeof(answer), &length);
    // Type and length are both checked, so a REG_BINARY or short value never fills `value`.
    if (!NT_SUCCESS(status) || answer.info.Type != REG_DWORD || answer.info.DataLength != sizeof(ULONG)) {
        return FALSE;
    }
    RtlCopyMemory(&value, answer.info.Data, sizeof(value));
    return TRUE;
}

}  // namespace

NTSTATUS SetDwordValue(HANDLE key, PCWSTR name, ULONG value) {
    // A value that already holds the number is left alone: settings are saved whole at every close and stop, and
    // only what changed should reach the registry.
    ULONG current = 0;
    if (ReadDword(key, name, current) && current == value) return STATUS_SUCCESS;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    return ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof(value));
}

NTSTATUS SetStringValue(HANDLE key, PCWSTR name, PCWSTR text) {
    static constexpr WCHAR kEmpty[] = u"";
    // Null text is written as an empty string with its terminator, 2 bytes. For example, "abc" is
    // written as (3 + 1) * 2 = 8 bytes.
    if (text == nullptr) text = kEmpty;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    return ZwSetValueKey(key, &valueName, 0, REG_SZ, const_cast<PWCHAR>(text),
                         (WideLength(text) + 1) * sizeof(WCHAR));
}

ULONG QueryDwordValue(PCUNICODE_STRING path, PCWSTR name, ULONG defaultValue) {
    HANDLE key = nullptr;
    // A path that cannot be opened gives the default, just as a missing value does.
    if (!NT_SUCCESS(OpenKey(path, &key))) return defaultValue;
    const ULONG value = QueryDwordValueOf(key, name, defaultValue);
    ZwClose(key);
    return value;
}

ULONG QueryDwordValueOf(HANDLE key, PCWSTR name, ULONG defaultValue) {
    ULONG value = 0;
    // A null key gives the default without any query. LoadCardSettings relies on this when the
    // card key cannot be opened.
    return key != nullptr && ReadDword(key, name, value) ? value : defaultValue;
}

}  // namespace corvelmk
