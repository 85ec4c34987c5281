/*
 * The common front half of the Zw registry calls. It checks the caller's level and finds the store
 * the kernel is attached to, turns key handles into store keys and back, and converts counted
 * UTF-16 names into UTF-8. It also resolves object attributes to a key and maps the store's status
 * codes to NTSTATUS. A call runs BeginRegistryCall first, then works with names and keys, and ends
 * in StatusOfStore.
 */
#include "driver/platform/registry/registry_access.h"

#include "driver/platform/ke/handle_table.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/ke/scheduler.h"
#include "driver/platform/rtl/utf16.h"

#include <string_view>

namespace cvkernel {

namespace {

// Folds ASCII only: just a to z are raised, so "\registry\" matches "\Registry\", while bytes of
// multibyte UTF-8 must match exactly. A text shorter than the prefix never matches.
bool StartsWithFolded(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i];
        char b = prefix[i];
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
        if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
        if (a != b) return false;
    }
    return true;
}

}  // namespace

// InvalidData shares STATUS_INVALID_PARAMETER with InvalidParameter. A value outside the listed
// cases falls through to STATUS_INTERNAL_ERROR.
NTSTATUS StatusOfStore(cvreg::Status status) {
    switch (status) {
    case cvreg::Status::Ok: return STATUS_SUCCESS;
    case cvreg::Status::NotFound: return STATUS_OBJECT_NAME_NOT_FOUND;
    case cvreg::Status::AccessDenied: return STATUS_ACCESS_DENIED;
    case cvreg::Status::HasSubkeys: return STATUS_CANNOT_DELETE;
    case cvreg::Status::ChildMustBeVolatile: return STATUS_CHILD_MUST_BE_VOLATILE;
    case cvreg::Status::InvalidName: return STATUS_OBJECT_NAME_INVALID;
    case cvreg::Status::InvalidParameter: return STATUS_INVALID_PARAMETER;
    case cvreg::Status::KeyDeleted: return STATUS_KEY_DELETED;
    case cvreg::Status::NoMoreItems: return STATUS_NO_MORE_ENTRIES;
    case cvreg::Status::TypeMismatch: return STATUS_OBJECT_TYPE_MISMATCH;
    case cvreg::Status::InvalidData: return STATUS_INVALID_PARAMETER;
    case cvreg::Status::Busy: return STATUS_DEVICE_BUSY;
    case cvreg::Status::StoreError: return STATUS_REGISTRY_IO_FAILED;
    }
    return STATUS_INTERNAL_ERROR;
}

// At any level other than PASSIVE_LEVEL, the rules get a PageableAtDispatch report naming the call
// and level, such as "ZwOpenKey at level 2". The call then fails with STATUS_INVALID_PARAMETER
// before the store is looked up, so `store` is left as it was.
NTSTATUS BeginRegistryCall(Kernel& kernel, const char* call, cvreg::Registry*& store) {
    const KIRQL irql = kernel.currentThread().irql;
    if (irql != PASSIVE_LEVEL) {
        kernel.rules().report(Rule::PageableAtDispatch, std::string(call) + " at level " + std::to_string(irql));
        return STATUS_INVALID_PARAMETER;
    }
    store = kernel.registry();
    // A machine without a registry is a set-up fault of the host or test, not of the driver.
    return store != nullptr ? STATUS_SUCCESS : STATUS_REGISTRY_IO_FAILED;
}

// Only handles of kind Key are accepted, and any other kind gives STATUS_INVALID_HANDLE. The key
// is copied out of the table into `key`.
NTSTATUS KeyOfHandle(Kernel& kernel, HANDLE handle, cvreg::Key& key) {
    auto* stored = static_cast<cvreg::Key*>(kernel.handles().lookup(handle, HandleTable::Kind::Key));
    if (stored == nullptr) return STATUS_INVALID_HANDLE;
    key = *stored;
    return STATUS_SUCCESS;
}

// The table receives a heap copy together with a deleter for it, so the copy lives exactly as long
// as the table keeps that entry.
HANDLE InsertKeyHandle(Kernel& kernel, cvreg::Key key) {
    auto* stored = new cvreg::Key(key);
    return kernel.handles().insert(HandleTable::Kind::Key, stored, [stored] { delete stored; });
}

// Length counts bytes, so it must be even and no more than MaximumLength; a Length of 10 gives
// five UTF-16 units. Text that fails to convert gives STATUS_OBJECT_NAME_INVALID, and `out` is
// cleared first in every case.
NTSTATUS NameOf(PCUNICODE_STRING name, std::string& out) {
    out.clear();
    if (name == nullptr || name->Length == 0) return STATUS_SUCCESS;
    if (name->Buffer == nullptr || name->Length % sizeof(WCHAR) != 0 || name->Length > name->MaximumLength) {
        return STATUS_INVALID_PARAMETER;
    }
    const std::u16string_view text(reinterpret_cast<const char16_t*>(name->Buffer), name->Length / sizeof(WCHAR));
    return Utf16ToUtf8(text, out) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_INVALID;
}

// With a root directory, the name is a path below that handle's key. Without one, it must start
// with a backslash (else STATUS_OBJECT_PATH_SYNTAX_BAD) and with "\Registry\" in any case (else
// STATUS_OBJECT_PATH_NOT_FOUND). The whole path, prefix included, goes to the store.
NTSTATUS OpenKeyByAttributes(Kernel& kernel, cvreg::Registry& store, POBJECT_ATTRIBUTES attributes, bool create,
                             const cvreg::CreateOptions& options, cvreg::Key& key, cvreg::Disposition* disposition) {
    if (attributes == nullptr) return STATUS_INVALID_PARAMETER;
    std::string path;
    if (NTSTATUS status = NameOf(attributes->ObjectName, path); !NT_SUCCESS(status)) return status;
    cvreg::Status result = cvreg::Status::Ok;
    if (attributes->RootDirectory != nullptr) {
        cvreg::Key parent;
        if (NTSTATUS status = KeyOfHandle(kernel, attributes->RootDirectory, parent); !NT_SUCCESS(status)) {
            return status;
        }
        result = create ? store.createKey(parent, path, options, key, disposition) : store.openKey(parent, path, key);
    } else {
        if (path.empty() || path[0] != '\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
        if (!StartsWithFolded(path, "\\Registry\\")) return STATUS_OBJECT_PATH_NOT_FOUND;
        result = create ? store.createKey(path, options, key, disposition) : store.openKey(path, key);
    }
    return StatusOfStore(result);
}

}  // namespace cvkernel
