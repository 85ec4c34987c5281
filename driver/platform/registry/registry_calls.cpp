/*
 * The Zw key and value calls over the registry store. Each call first runs the shared prologue:
 * the level check and the attached store, then, for calls on an open key, the key behind the
 * handle. It then does one store operation. The result goes to StatusOfStore, or for the query and
 * enumerate calls to the encoders that fill the caller's buffer. Opening and creating share one
 * path that checks the options, resolves the object attributes and returns a new key handle.
 */
#include "driver/platform/registry/registry_calls.h"

#include "driver/platform/ke/kernel.h"
#include "driver/platform/registry/registry_access.h"
#include "driver/platform/registry/registry_info.h"

#include <span>

using cvkernel::Kernel;

namespace {

// Prologue of the calls that work on an open key.
NTSTATUS BeginKeyCall(const char* call, cvreg::Registry*& store, cvreg::Key& key, HANDLE handle) {
    // The level check comes before the handle lookup, so a bad handle at dispatch level reports
    // the level fault, not STATUS_INVALID_HANDLE.
    Kernel& kernel = Kernel::current();
    if (NTSTATUS status = cvkernel::BeginRegistryCall(kernel, call, store); !NT_SUCCESS(status)) return status;
    return cvkernel::KeyOfHandle(kernel, handle, key);
}

// Shared by ZwCreateKey and ZwOpenKey; `call` is the name used in the level report.
NTSTATUS OpenOrCreate(PHANDLE keyHandle, POBJECT_ATTRIBUTES attributes, bool create, ULONG createOptions,
                      PULONG disposition, const char* call) {
    Kernel& kernel = Kernel::current();
    cvreg::Registry* store = nullptr;
    if (NTSTATUS status = cvkernel::BeginRegistryCall(kernel, call, store); !NT_SUCCESS(status)) return status;
    // Only REG_OPTION_VOLATILE may be set: a value of 1 passes, while 2 or 3 fail. A null handle
    // pointer fails before any store work.
    if (keyHandle == nullptr || (createOptions & ~REG_OPTION_VOLATILE) != 0) return STATUS_INVALID_PARAMETER;
    cvreg::CreateOptions options;
    options.isVolatile = (createOptions & REG_OPTION_VOLATILE) != 0;
    // With parents never created, only the last component can be new, so a missing parent gives
    // STATUS_OBJECT_NAME_NOT_FOUND.
    options.createParents = false;
    cvreg::Key key;
    // Starts as OpenedExisting, so a path where the store does not fill it still reports
    // REG_OPENED_EXISTING_KEY.
    cvreg::Disposition how = cvreg::Disposition::OpenedExisting;
    const NTSTATUS status = cvkernel::OpenKeyByAttributes(kernel, *store, attributes, create, options, key, &how);
    if (!NT_SUCCESS(status)) return status;
    *keyHandle = cvkernel::InsertKeyHandle(kernel, key);
    if (disposition != nullptr) {
        *disposition = how == cvreg::Disposition::CreatedNew ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return STATUS_SUCCESS;
}

}  // namespace

// The access mask, title index and class are accepted and ignored.
NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES objectAttributes, ULONG, PUNICODE_STRING,
                     ULONG createOptions, PULONG disposition) {
    return OpenOrCreate(keyHandle, objectAttributes, true, createOptions, disposition, "ZwCreateKey");
}

NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK, POBJECT_ATTRIBUTES objectAttributes) {
    return OpenOrCreate(keyHandle, objectAttributes, false, 0, nullptr, "ZwOpenKey");
}

// Only the store's key is deleted. The handle stays in the table until ZwClose.
NTSTATUS ZwDeleteKey(HANDLE keyHandle) {
    cvreg::Registry* store = nullptr;
    cvreg::Key key;
    if (NTSTATUS status = BeginKeyCall("ZwDeleteKey", store, key, keyHandle); !NT_SUCCESS(status)) return status;
    return cvkernel::StatusOfStore(store->deleteKey(key));
}

// Still checks the level and the handle, so a bad handle gives STATUS_INVALID_HANDLE even though
// nothing is flushed.
NTSTATUS ZwFlushKey(HANDLE keyHandle) {
    cvreg::Registry* store = nullptr;
    cvreg::Key key;
    // Every store operation is its own transaction: nothing is left to flush.
    return BeginKeyCall("ZwFlushKey", store, key, keyHandle);
}

// The store is read first and then encoded. A store failure returns before the buffer or
// resultLength is touched.
NTSTATUS ZwQueryKey(HANDLE keyHandle, KEY_INFORMATION_CLASS keyInformationClass, PVOID keyInformation, ULONG length,
                    PULONG resultLength) {
    cvreg::Registry* store = nullptr;
    cvreg::Key key;
    if (NTSTATUS status = BeginKeyCall("ZwQueryKey", store, key, keyHandle); !NT_SUCCESS(status)) return status;
    cvreg::KeyInfo info;
    if (cvreg::Status s = store->queryKey(key, info); s != cvreg::Status::Ok) return cvkernel::StatusOfStore(s);
    return cvkernel::EncodeKeyInformation(keyInformationClass, info, keyInformation, length, resultLength);
}

// The store's NoMoreItems past the last subkey becomes STATUS_NO_MORE_ENTRIES.
NTSTATUS ZwEnumerateKey(HANDLE keyHandle, ULONG index, KEY_INFORMATION_CLASS keyInformationClass,
                        PVOID keyInformation, ULONG length, PULONG resultLength) {
    cvreg::Registry* store = nullptr;
    cvreg::Key key;
    if (NTSTATUS status = BeginKeyCall("ZwEnumerateKey", store, key, keyHandle); !NT_SUCCESS(status)) return status;
    cvreg::KeyInfo info;
    if (cvreg::Status s = store->enumKey(key, index, info); s != cvreg::Status::Ok) {
        return cvkernel::StatusOfStore(s);
    }
    return cvkernel::EncodeKeyInformation(keyInformationClass, info, keyInformation, length, resultLength);
}

// The value name is converted only after the handle check, so a bad handle with a bad name reports
// the handle. NameOf turns a null or empty name into "", the default value.
NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName,
                         KEY_VALUE_INFORMATION_CLASS keyValueInformationClass, PVOID keyValueInformation,
                         ULONG length, PULONG resultLength) {
    cvreg::Registry* store = nullptr;
    cvreg::Key key;
    if (NTSTATUS status = BeginKeyCall("ZwQueryValueKey", store, key, keyHandle); !NT_SUCCESS(status)) return status;
    std::string name;
    if (NTSTATUS status = cvkernel::NameOf(valueName, name); !NT_SUCCESS(status)) return status;
    cvreg::Value value;
    if (cvreg::Status s = store->queryValue(key, name, value); s != cvreg::Status::Ok) {
        return cvkernel::StatusOfStore(s);
    }
    return cvkernel::EncodeValueInformation(keyValueInformationClass, value, keyValueInformation, length,
                                            resultLength);
}

// Works like ZwEnumerateKey but over values: the index picks a value, and NoMoreItems maps to
// STATUS_NO_MORE_ENTRIES.
NTSTATUS ZwEnumerateValueKey(HANDLE keyHandle, ULONG index, KEY_VALUE_INFORMATION_CLASS keyValueInformationClass,
                             PVOID keyValueInformation, ULONG length, PULONG resultLength) {
    cvreg::Registry* store = nullptr;
    cvreg::Key key;
    if (NTSTATUS status = BeginKeyCall("ZwEnumerateValueKey", store, key, keyHandle); !NT_SUCCESS(status)) {
        return status;
    }
    cvreg::Value value;
    if (cvreg::Status s = store->enumValue(key, index, value); s != cvreg::Status::Ok) {
        return cvkernel::StatusOfStore(s);
    }
    return cvkernel::EncodeValueInformation(keyValueInformationClass, value, keyValueInformation, length,
                                            resultLength);
}

// The type number goes to the store unchanged as a cvreg::ValueType, and the title index is
// ignored.
NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG, ULONG type, PVOID data, ULONG dataSize) {
    cvreg::Registry* store = nullptr;
    cvreg::Key key;
    if (NTSTATUS status = BeginKeyCall("ZwSetValueKey", store, key, keyHandle); !NT_SUCCESS(status)) return status;
    // A null data pointer is allowed only with dataSize 0, which hands the store an empty span.
    if (data == nullptr && dataSize != 0) return STATUS_INVALID_PARAMETER;
    std::string name;
    if (NTSTATUS status = cvkernel::NameOf(valueName, name); !NT_SUCCESS(status)) return status;
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data), dataSize);
    return cvkernel::StatusOfStore(store->setValue(key, name, static_cast<cvreg::ValueType>(type), bytes));
}

// Deleting the default value takes a null or empty name, since NameOf maps both to "".
NTSTATUS ZwDeleteValueKey(HANDLE keyHandle, PUNICODE_STRING valueName) {
    cvreg::Registry* store = nullptr;
    cvreg::Key key;
    if (NTSTATUS status = BeginKeyCall("ZwDeleteValueKey", store, key, keyHandle); !NT_SUCCESS(status)) return status;
    std::string name;
    if (NTSTATUS status = cvkernel::NameOf(valueName, name); !NT_SUCCESS(status)) return status;
    return cvkernel::StatusOfStore(store->deleteValue(key, name));
}
