/*
 * Device interface calls backed by the I/O manager's interface table and the registry store.
 * Registration gives back the link name for a class, device and optional reference string, and the
 * state, registry-key and listing calls all address interfaces by that link. Each call first
 * checks that it runs at passive level, then turns counted UTF-16 names into UTF-8 for the table
 * and turns its answers back into UTF-16 for the caller.
 */
#include "driver/platform/io/device_interface.h"

#include "driver/platform/io/interface_table.h"
#include "driver/platform/io/io_internal.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/mm/pool.h"
#include "driver/platform/registry/registry_access.h"
#include "driver/platform/rtl/utf16.h"
#include "os/registry/registry.h"

#include <cstring>

using cvkernel::CheckLevel;
using cvkernel::CountedToUtf8;
using cvkernel::Kernel;

namespace {

// Tag of the link list buffer that IoGetDeviceInterfaces hands over to its caller.
constexpr ULONG kInterfaceListTag = PoolTag("IoIf");

}  // namespace

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClassGuid,
                                   PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName) {
    Kernel& kernel = Kernel::current();
    // A call at the wrong level is reported as an invalid parameter.
    if (!CheckLevel(kernel, PASSIVE_LEVEL, "IoRegisterDeviceInterface")) return STATUS_INVALID_PARAMETER;
    if (interfaceClassGuid == nullptr || symbolicLinkName == nullptr) return STATUS_INVALID_PARAMETER;
    std::string reference;
    // The reference string is optional; a null one leaves it empty.
    if (referenceString != nullptr && !CountedToUtf8(referenceString, reference)) return STATUS_INVALID_PARAMETER;
    std::string link;
    const NTSTATUS status =
        kernel.io().interfaces().registerInterface(physicalDeviceObject, *interfaceClassGuid, reference, link);
    if (!NT_SUCCESS(status)) return status;
    // The interface is already in the table at this point, so a link that cannot be put into the
    // caller's string still leaves it registered.
    return cvkernel::Utf8ToCounted(link, *symbolicLinkName) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable) {
    Kernel& kernel = Kernel::current();
    if (!CheckLevel(kernel, PASSIVE_LEVEL, "IoSetDeviceInterfaceState")) return STATUS_INVALID_PARAMETER;
    std::string link;
    if (!CountedToUtf8(symbolicLinkName, link)) return STATUS_INVALID_PARAMETER;
    // Any nonzero BOOLEAN counts as enable.
    return kernel.io().interfaces().setState(link, enable != FALSE);
}

NTSTATUS IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING symbolicLinkName, ACCESS_MASK, PHANDLE deviceInterfaceKey) {
    Kernel& kernel = Kernel::current();
    if (!CheckLevel(kernel, PASSIVE_LEVEL, "IoOpenDeviceInterfaceRegistryKey")) return STATUS_INVALID_PARAMETER;
    if (deviceInterfaceKey == nullptr) return STATUS_INVALID_PARAMETER;
    *deviceInterfaceKey = nullptr;
    std::string link;
    if (!CountedToUtf8(symbolicLinkName, link)) return STATUS_INVALID_PARAMETER;
    std::string path;
    // The table's status for the link is passed back unchanged.
    if (NTSTATUS status = kernel.io().interfaces().parametersKeyPath(link, path); !NT_SUCCESS(status)) return status;
    cvreg::Registry* store = kernel.registry();
    if (store == nullptr) return STATUS_REGISTRY_IO_FAILED;
    cvreg::Key key;
    // Uses createKey rather than openKey, so the parameters key need not exist before the first
    // open.
    if (const cvreg::Status result = store->createKey(path, cvreg::CreateOptions{}, key); result != cvreg::Status::Ok) {
        return cvkernel::StatusOfStore(result);
    }
    *deviceInterfaceKey = cvkernel::InsertKeyHandle(kernel, key);
    return STATUS_SUCCESS;
}

NTSTATUS IoGetDeviceInterfaces(const GUID* interfaceClassGuid, PDEVICE_OBJECT physicalDeviceObject, ULONG flags,
                               PWSTR* symbolicLinkList) {
    Kernel& kernel = Kernel::current();
    if (!CheckLevel(kernel, PASSIVE_LEVEL, "IoGetDeviceInterfaces")) return STATUS_INVALID_PARAMETER;
    if (interfaceClassGuid == nullptr || symbolicLinkList == nullptr) return STATUS_INVALID_PARAMETER;
    *symbolicLinkList = nullptr;
    std::u16string list;
    // Inactive interfaces are listed only when the caller sets DEVICE_INTERFACE_INCLUDE_NONACTIVE.
    for (const std::string& link : kernel.io().interfaces().links(*interfaceClassGuid, physicalDeviceObject,
                                                                  (flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE) != 0)) {
        std::u16string wide;
        // Returns before anything is allocated, so nothing is left to free.
        if (!cvkernel::Utf8ToUtf16(link, wide)) return STATUS_INTERNAL_ERROR;
        list += wide;
        // Each link keeps its own terminator, giving a multi-string.
        list.push_back(u'\0');
    }
    // The extra terminator ends the list: links "A" and "B" become "A\0B\0\0", and no links become
    // a single "\0".
    list.push_back(u'\0');
    // The size is counted in WCHARs and doubled to bytes; the caller owns the paged-pool buffer.
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, list.size() * sizeof(WCHAR), kInterfaceListTag));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buffer, list.data(), list.size() * sizeof(WCHAR));
    *symbolicLinkList = buffer;
    return STATUS_SUCCESS;
}
