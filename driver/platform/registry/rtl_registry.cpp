/*
 * Implements the run-time library's registry helpers over a `cvreg::Registry` store. Each public
 * call first gets the store through BeginRegistryCall, resolves (relativeTo, path) to a store key
 * through KeyOfPath, and maps store results to NTSTATUS with StatusOfStore. RtlQueryRegistryValues
 * walks the caller's table with a current key that SUBKEY entries move and TOPKEY entries restore.
 * It sends each entry to DeliverNamed (one value, with its default) or DeliverAll (every value of
 * the key). Both go through Deliver, which either writes into EntryContext (StoreDirect,
 * StoreString) or calls the entry's routine with the caller's context. Paths and names go to the
 * store as UTF-8 and reach routines as UTF-16.
 */
#include "driver/platform/registry/rtl_registry.h"

#include "driver/platform/ke/kernel.h"
#include "driver/platform/mm/pool.h"
#include "driver/platform/registry/registry_access.h"
#include "driver/platform/rtl/rtl_string.h"
#include "driver/platform/rtl/utf16.h"

#include <cstring>
#include <span>
#include <string>

using cvkernel::Kernel;

namespace {

// Gives the kernel path that each base value of relativeTo prefixes. ABSOLUTE adds nothing, so its
// path must start with a backslash itself. Any other value yields null, which KeyOfPath turns into
// STATUS_INVALID_PARAMETER; the tests use 77 to get this.
const char* BaseOf(ULONG relativeTo) {
    switch (relativeTo) {
    case RTL_REGISTRY_ABSOLUTE: return "";
    case RTL_REGISTRY_SERVICES: return "\\Registry\\Machine\\System\\CurrentControlSet\\Services";
    case RTL_REGISTRY_CONTROL: return "\\Registry\\Machine\\System\\CurrentControlSet\\Control";
    case RTL_REGISTRY_WINDOWS_NT: return "\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion";
    case RTL_REGISTRY_DEVICEMAP: return "\\Registry\\Machine\\Hardware\\DeviceMap";
    default: return nullptr;
    }
}

// Measures the NUL-terminated text, converts it to UTF-8 through NameOf and passes on any failure
// status NameOf reports.
NTSTATUS Utf8Of(PCWSTR text, std::string& out) {
    UNICODE_STRING counted;
    RtlInitUnicodeString(&counted, text);
    return cvkernel::NameOf(&counted, out);
}

// The key that (relativeTo, path) names, opened or (with `create`) created along the whole path.
NTSTATUS KeyOfPath(Kernel& kernel, cvreg::Registry& store, ULONG relativeTo, PCWSTR path, bool create,
                   cvreg::Key& key) {
    // The OPTIONAL bit only matters to RtlQueryRegistryValues, so it is masked off before the base
    // is chosen. The HANDLE bit is checked before any base value.
    const ULONG where = relativeTo & ~RTL_REGISTRY_OPTIONAL;
    if (where & RTL_REGISTRY_HANDLE) {
        // With RTL_REGISTRY_HANDLE the path pointer carries the handle value itself, so it is cast
        // back to a HANDLE instead of being read as text.
        return cvkernel::KeyOfHandle(kernel, reinterpret_cast<HANDLE>(const_cast<PWSTR>(path)), key);
    }
    const char* base = BaseOf(where);
    if (base == nullptr) return STATUS_INVALID_PARAMETER;
    std::string tail;
    if (NTSTATUS status = Utf8Of(path, tail); !NT_SUCCESS(status)) return status;
    std::string full = base;
    // Joins base and tail with one backslash. For example, SERVICES with "a\\b" gives
    // "...\\Services\\a\\b". With ABSOLUTE the base is empty, so the tail is used as it stands.
    if (!full.empty() && !tail.empty()) full += '\\';
    full += tail;
    // An empty result, or an ABSOLUTE path such as "System\\X" that does not start at the root, is
    // rejected before the store sees it.
    if (full.empty() || full[0] != '\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    const cvreg::Status result =
        create ? store.createKey(full, cvreg::CreateOptions{false, true}, key) : store.openKey(full, key);
    return cvkernel::StatusOfStore(result);
}

// Byte length of an entry's default. A nonzero DefaultLength, or a null DefaultData, is returned
// as it is; only a zero length with data is measured from the data.
std::size_t DefaultLength(const RTL_QUERY_REGISTRY_TABLE& entry) {
    if (entry.DefaultLength != 0 || entry.DefaultData == nullptr) return entry.DefaultLength;
    const auto* text = static_cast<const WCHAR*>(entry.DefaultData);
    std::size_t units = 0;
    switch (entry.DefaultType) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        while (text[units] != 0) ++units;
        // The terminator is counted. For example, "ab" stops at units 2, giving (2+1)*2 = 6 bytes.
        return (units + 1) * sizeof(WCHAR);
    case REG_MULTI_SZ:
        while (text[units] != 0 || text[units + 1] != 0) ++units;
        // The scan stops at the first pair of NULs. For example, 'a',0,'b',0,0 stops at units 3,
        // giving (3+2)*2 = 10 bytes, which is all five WCHARs.
        return (units + 2) * sizeof(WCHAR);
    // A REG_DWORD default is 4 bytes. Any other type with a zero length is delivered with no data.
    case REG_DWORD: return sizeof(ULONG);
    default: return 0;
    }
}

// Copies string data into a UNICODE_STRING. The byte count is rounded down to whole WCHARs and one
// trailing NUL is dropped, so Length leaves out the terminator while the buffer still ends with
// one. For example, 6 bytes "ab\0" give Length 4 and, when allocated, MaximumLength 6.
NTSTATUS StoreString(PUNICODE_STRING target, const std::uint8_t* data, std::size_t bytes) {
    std::size_t length = bytes & ~std::size_t{1};
    if (length >= sizeof(WCHAR)) {
        WCHAR last;
        std::memcpy(&last, data + length - sizeof(WCHAR), sizeof last);
        if (last == 0) length -= sizeof(WCHAR);
    }
    // Length and MaximumLength are USHORT, so the text plus its terminator must stay under 0xFFFF
    // bytes.
    if (length + sizeof(WCHAR) > 0xFFFF) return STATUS_BUFFER_TOO_SMALL;
    // A null Buffer asks for a paged-pool allocation tagged kRtlStringTag. A caller's own buffer
    // must hold the text plus terminator, or nothing is written.
    if (target->Buffer == nullptr) {
        auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, length + sizeof(WCHAR), kRtlStringTag));
        if (buffer == nullptr) return STATUS_NO_MEMORY;
        target->Buffer = buffer;
        target->MaximumLength = static_cast<USHORT>(length + sizeof(WCHAR));
    } else if (length + sizeof(WCHAR) > target->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (length != 0) std::memcpy(target->Buffer, data, length);
    // The result is terminated even when the value is empty.
    target->Buffer[length / sizeof(WCHAR)] = 0;
    target->Length = static_cast<USHORT>(length);
    return STATUS_SUCCESS;
}

// Writes a DIRECT value into EntryContext. String types go to a UNICODE_STRING and values of up to
// 4 bytes are copied straight over the target. Larger values need the target's first LONG to hold
// minus the room available. For example, 16 bytes fit when that LONG is -16 or -32, while 0, any
// positive value or -8 gives STATUS_BUFFER_TOO_SMALL.
NTSTATUS StoreDirect(PVOID target, ULONG type, const std::uint8_t* data, std::size_t bytes) {
    if (target == nullptr) return STATUS_INVALID_PARAMETER;
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        return StoreString(static_cast<PUNICODE_STRING>(target), data, bytes);
    }
    if (bytes <= sizeof(ULONG)) {
        // Only the value's own bytes are written, so a 2-byte value leaves the upper half of a
        // ULONG target as it was.
        if (bytes != 0) std::memcpy(target, data, bytes);
        return STATUS_SUCCESS;
    }
    LONG room;
    std::memcpy(&room, target, sizeof room);
    // The negation is done in LONGLONG so that even the most negative LONG gives a positive size.
    if (room >= 0 || static_cast<std::size_t>(-static_cast<LONGLONG>(room)) < bytes) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(target, data, bytes);
    return STATUS_SUCCESS;
}

// State shared by every delivery in one RtlQueryRegistryValues call: the store that values are
// enumerated from, and the caller's context handed to each routine.
struct Walk {
    cvreg::Registry& store;
    PVOID context;
};

// Hands one value (stored or default) to a table entry.
NTSTATUS Deliver(Walk& walk, const RTL_QUERY_REGISTRY_TABLE& entry, const std::string& name, ULONG type,
                 const std::uint8_t* data, std::size_t bytes) {
    // DIRECT skips QueryRoutine altogether. TYPECHECK takes the expected type from the bits above
    // TYPECHECK_SHIFT; for example, (REG_DWORD << 24) rejects a REG_SZ value.
    if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) {
        if ((entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) &&
            type != (entry.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT)) {
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
        return StoreDirect(entry.EntryContext, type, data, bytes);
    }
    // An entry that is not DIRECT must have a routine.
    if (entry.QueryRoutine == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string wide;
    cvkernel::Utf8ToUtf16(name, wide);
    // The routine gets a null name only when both the value name and the entry's Name are empty.
    // Otherwise it gets the NUL-terminated UTF-16 copy, which lives only until the routine
    // returns.
    return entry.QueryRoutine(name.empty() && entry.Name == nullptr ? nullptr : wide.data(), type,
                              const_cast<std::uint8_t*>(data), static_cast<ULONG>(bytes), walk.context,
                              entry.EntryContext);
}

// Every value of `key` to an entry without a name.
NTSTATUS DeliverAll(Walk& walk, const RTL_QUERY_REGISTRY_TABLE& entry, cvreg::Key key, bool exists) {
    // Enumerates by rising index until the store stops returning Ok. The first routine failure
    // ends the walk with its status. A key that does not exist behaves as a key with no values.
    if (entry.QueryRoutine == nullptr) return STATUS_INVALID_PARAMETER;
    std::uint32_t index = 0;
    cvreg::Value value;
    while (exists && walk.store.enumValue(key, index, value) == cvreg::Status::Ok) {
        const NTSTATUS status =
            Deliver(walk, entry, value.name, static_cast<ULONG>(value.type), value.data.data(), value.data.size());
        if (!NT_SUCCESS(status)) return status;
        ++index;
    }
    // REQUIRED and NOVALUE apply only when no value at all was delivered. NOVALUE then calls the
    // routine once with no name, REG_NONE and no data.
    if (index != 0) return STATUS_SUCCESS;
    if (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (entry.Flags & RTL_QUERY_REGISTRY_NOVALUE) {
        return entry.QueryRoutine(nullptr, REG_NONE, nullptr, 0, walk.context, entry.EntryContext);
    }
    return STATUS_SUCCESS;
}

// Queries one named value, delivers it and, with DELETE, removes it. A missing value falls back in
// order to REQUIRED, then the default, then NOVALUE. Store errors other than NotFound are returned
// as NTSTATUS.
NTSTATUS DeliverNamed(Walk& walk, const RTL_QUERY_REGISTRY_TABLE& entry, cvreg::Key key, bool exists) {
    std::string name;
    if (NTSTATUS status = Utf8Of(entry.Name, name); !NT_SUCCESS(status)) return status;
    cvreg::Value value;
    const cvreg::Status found = exists ? walk.store.queryValue(key, name, value) : cvreg::Status::NotFound;
    if (found == cvreg::Status::Ok) {
        const NTSTATUS status =
            Deliver(walk, entry, name, static_cast<ULONG>(value.type), value.data.data(), value.data.size());
        // The value is deleted only after a successful delivery, and the result of the delete is
        // ignored.
        if (NT_SUCCESS(status) && (entry.Flags & RTL_QUERY_REGISTRY_DELETE)) walk.store.deleteValue(key, name);
        return status;
    }
    if (found != cvreg::Status::NotFound) return cvkernel::StatusOfStore(found);
    if (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
    // The bits above 24 hold the TYPECHECK type and are masked off first. So (REG_DWORD << 24) |
    // REG_NONE counts as having no default.
    const ULONG defaultType = entry.DefaultType & 0x00FFFFFF;
    if (defaultType != REG_NONE) {
        // The default goes through the same Deliver as stored data, so DIRECT and TYPECHECK apply
        // to it as well. A zero DefaultLength is measured by DefaultLength.
        return Deliver(walk, entry, name, defaultType, static_cast<const std::uint8_t*>(entry.DefaultData),
                       DefaultLength(entry));
    }
    // NOVALUE on an entry without a routine, such as a DIRECT entry, does nothing.
    if ((entry.Flags & RTL_QUERY_REGISTRY_NOVALUE) && entry.QueryRoutine != nullptr) {
        std::u16string wide;
        cvkernel::Utf8ToUtf16(name, wide);
        return entry.QueryRoutine(wide.data(), REG_NONE, nullptr, 0, walk.context, entry.EntryContext);
    }
    return STATUS_SUCCESS;
}

}  // namespace

// Resolves the path with create set, so each missing key is made. The key itself is dropped and
// only the status is returned.
NTSTATUS RtlCreateRegistryKey(ULONG relativeTo, PWSTR path) {
    Kernel& kernel = Kernel::current();
    cvreg::Registry* store = nullptr;
    if (NTSTATUS status = cvkernel::BeginRegistryCall(kernel, "RtlCreateRegistryKey", store); !NT_SUCCESS(status)) {
        return status;
    }
    cvreg::Key key;
    return KeyOfPath(kernel, *store, relativeTo, path, true, key);
}

// Same lookup with create off; success means the key exists.
NTSTATUS RtlCheckRegistryKey(ULONG relativeTo, PWSTR path) {
    Kernel& kernel = Kernel::current();
    cvreg::Registry* store = nullptr;
    if (NTSTATUS status = cvkernel::BeginRegistryCall(kernel, "RtlCheckRegistryKey", store); !NT_SUCCESS(status)) {
        return status;
    }
    cvreg::Key key;
    return KeyOfPath(kernel, *store, relativeTo, path, false, key);
}

NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName, ULONG valueType, PVOID valueData,
                               ULONG valueLength) {
    Kernel& kernel = Kernel::current();
    cvreg::Registry* store = nullptr;
    if (NTSTATUS status = cvkernel::BeginRegistryCall(kernel, "RtlWriteRegistryValue", store); !NT_SUCCESS(status)) {
        return status;
    }
    // Null data is accepted only with a zero length, which writes an empty value.
    if (valueData == nullptr && valueLength != 0) return STATUS_INVALID_PARAMETER;
    cvreg::Key key;
    // Creates any missing keys on the path before the value is written.
    if (NTSTATUS status = KeyOfPath(kernel, *store, relativeTo, path, true, key); !NT_SUCCESS(status)) return status;
    std::string name;
    if (NTSTATUS status = Utf8Of(valueName, name); !NT_SUCCESS(status)) return status;
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(valueData), valueLength);
    return cvkernel::StatusOfStore(store->setValue(key, name, static_cast<cvreg::ValueType>(valueType), bytes));
}

NTSTATUS RtlDeleteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName) {
    Kernel& kernel = Kernel::current();
    cvreg::Registry* store = nullptr;
    if (NTSTATUS status = cvkernel::BeginRegistryCall(kernel, "RtlDeleteRegistryValue", store); !NT_SUCCESS(status)) {
        return status;
    }
    cvreg::Key key;
    // Opens the key and never creates it, so a missing key reports the open failure.
    if (NTSTATUS status = KeyOfPath(kernel, *store, relativeTo, path, false, key); !NT_SUCCESS(status)) return status;
    std::string name;
    if (NTSTATUS status = Utf8Of(valueName, name); !NT_SUCCESS(status)) return status;
    return cvkernel::StatusOfStore(store->deleteValue(key, name));
}

NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE queryTable, PVOID context,
                                PVOID) {
    Kernel& kernel = Kernel::current();
    cvreg::Registry* store = nullptr;
    if (NTSTATUS status = cvkernel::BeginRegistryCall(kernel, "RtlQueryRegistryValues", store); !NT_SUCCESS(status)) {
        return status;
    }
    if (queryTable == nullptr) return STATUS_INVALID_PARAMETER;
    cvreg::Key top;
    bool topExists = true;
    // A key that fails to open is tolerated only when it is not found and OPTIONAL is set. The
    // entries then run against a missing key, so only defaults and NOVALUE take effect.
    if (NTSTATUS status = KeyOfPath(kernel, *store, relativeTo, path, false, top); !NT_SUCCESS(status)) {
        if (status != STATUS_OBJECT_NAME_NOT_FOUND || !(relativeTo & RTL_REGISTRY_OPTIONAL)) return status;
        topExists = false;
    }
    Walk walk{*store, context};
    cvreg::Key current = top;
    bool currentExists = topExists;
    // The table ends at the first entry with neither a routine nor a Name. A zeroed `{}` entry
    // does this.
    for (PRTL_QUERY_REGISTRY_TABLE entry = queryTable; entry->QueryRoutine != nullptr || entry->Name != nullptr;
         ++entry) {
        // TOPKEY is applied before the entry's own handling, so a TOPKEY entry with a Name queries
        // that value in the top key.
        if (entry->Flags & RTL_QUERY_REGISTRY_TOPKEY) {
            current = top;
            currentExists = topExists;
        }
        NTSTATUS status = STATUS_SUCCESS;
        if (entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
            std::string name;
            if (entry->Name == nullptr) return STATUS_INVALID_PARAMETER;
            if (status = Utf8Of(entry->Name, name); !NT_SUCCESS(status)) return status;
            // The subkey is opened below the top key, not below the current one. When the top key
            // is missing, the subkey counts as missing without asking the store.
            const cvreg::Status opened = topExists ? store->openKey(top, name, current) : cvreg::Status::NotFound;
            if (opened != cvreg::Status::Ok && opened != cvreg::Status::NotFound) return cvkernel::StatusOfStore(opened);
            currentExists = opened == cvreg::Status::Ok;
            if (!currentExists && (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED)) return STATUS_OBJECT_NAME_NOT_FOUND;
            // A SUBKEY entry without a routine only moves the current key. With a routine it also
            // receives every value of the subkey.
            if (entry->QueryRoutine != nullptr) status = DeliverAll(walk, *entry, current, currentExists);
        } else if (entry->Name == nullptr) {
            status = DeliverAll(walk, *entry, current, currentExists);
        } else {
            status = DeliverNamed(walk, *entry, current, currentExists);
        }
        // The first failing entry stops the walk. Whatever earlier entries did, such as DIRECT
        // stores and deletions, stays done.
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}
