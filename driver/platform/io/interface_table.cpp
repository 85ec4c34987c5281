/*
 * Keeps the machine's device interfaces in one vector under one mutex. registerInterface builds an
 * interface's link, link base and registry key path from the PDO's instance path and writes the
 * keys. setState flips the enabled flag and creates or deletes the shared namespace link outside
 * the lock, and deviceGone disables and drops a PDO's entries. Lookups compare canonical
 * spellings, so any of the equivalent prefixes finds the same entry; methods named Locked expect
 * mutex_ to be held.
 */
#include "driver/platform/io/interface_table.h"

#include "driver/platform/ke/kernel.h"
#include "driver/platform/io/object_space.h"
#include "driver/platform/registry/registry_access.h"
#include "os/registry/registry.h"

#include <algorithm>

namespace cvkernel {

namespace {

// "\??\x", "\DosDevices\x", "\GLOBAL??\x" and "\\.\x" name the same link; compare in one spelling.
std::string CanonicalLink(std::string_view link) {
    // When the path parses, only its parsed name plus remainder is compared, so the prefix
    // spelling drops out; text that does not parse is compared folded as it stands.
    const auto parsed = ParseObjectPath(link);
    if (!parsed) return FoldName(link);
    return FoldName(parsed->name() + parsed->remainder);
}

}  // namespace

// A linear scan; each stored link is made canonical again on every comparison.
InterfaceTable::Interface* InterfaceTable::findLocked(std::string_view link) {
    const std::string wanted = CanonicalLink(link);
    for (Interface& entry : interfaces_) {
        if (CanonicalLink(entry.link) == wanted) return &entry;
    }
    return nullptr;
}

const InterfaceTable::Interface* InterfaceTable::findLocked(std::string_view link) const {
    return const_cast<InterfaceTable*>(this)->findLocked(link);
}

// True when an enabled interface other than `except` has the same link base, compared folded;
// setState uses it to leave a shared link alone.
bool InterfaceTable::baseInUseLocked(const std::string& linkBase, const Interface* except) const {
    return std::any_of(interfaces_.begin(), interfaces_.end(), [&](const Interface& entry) {
        return &entry != except && entry.enabled && FoldName(entry.linkBase) == FoldName(linkBase);
    });
}

NTSTATUS InterfaceTable::registerInterface(PDEVICE_OBJECT pdo, REFGUID guid, std::string_view reference,
                                           std::string& link) {
    // An empty instance path, which instancePath gives for a device without a PDO description,
    // refuses the call.
    const std::string instance = kernel_.io().instancePath(pdo);
    if (instance.empty()) return STATUS_INVALID_DEVICE_REQUEST;
    // A '\' in the reference would make the rfind below split the key path inside the reference
    // instead of before "#<ref>".
    if (reference.find('\\') != std::string_view::npos || reference.find('#') != std::string_view::npos) {
        return STATUS_INVALID_PARAMETER;
    }
    std::string body = instance;
    std::replace(body.begin(), body.end(), '\\', '#');
    const std::string guidText = GuidToString(guid);
    body += "#" + guidText;

    Interface entry{pdo, guid, "\\??\\" + body, "\\??\\" + body, {}, false};
    if (!reference.empty()) entry.link += "\\" + std::string(reference);
    // With an empty reference the key path ends in "\#", so each reference has its own key under
    // the interface key.
    entry.keyPath = std::string(kDeviceClassesKey) + "\\" + guidText + "\\##?#" + body + "\\#" + std::string(reference);
    {
        std::lock_guard lock(mutex_);
        if (findLocked(entry.link) != nullptr) {
            link = entry.link;
            return STATUS_SUCCESS;
        }
    }

    // The registration is persistent, as the device installer's would be.
    cvreg::Registry* store = kernel_.registry();
    if (store == nullptr) return STATUS_REGISTRY_IO_FAILED;
    // The interface key is the key path minus its last "\#<ref>" component; it gets
    // DeviceInstance, and the reference key below gets SymbolicLink.
    const std::string interfaceKey = entry.keyPath.substr(0, entry.keyPath.rfind('\\'));
    cvreg::Key key;
    cvreg::Status result = store->createKey(interfaceKey, cvreg::CreateOptions{}, key);
    if (result == cvreg::Status::Ok) result = store->setString(key, "DeviceInstance", instance);
    if (result == cvreg::Status::Ok) result = store->createKey(entry.keyPath, cvreg::CreateOptions{}, key);
    if (result == cvreg::Status::Ok) result = store->setString(key, "SymbolicLink", entry.link);
    if (result != cvreg::Status::Ok) return StatusOfStore(result);

    std::lock_guard lock(mutex_);
    // The lock was dropped for the registry writes, so this checks again, keeping a registration
    // made meanwhile by another thread from being added twice.
    if (findLocked(entry.link) == nullptr) interfaces_.push_back(entry);
    link = entry.link;
    return STATUS_SUCCESS;
}

NTSTATUS InterfaceTable::setState(std::string_view link, bool enable) {
    std::string base;
    std::string target;
    bool createLink = false;
    bool deleteLink = false;
    {
        std::lock_guard lock(mutex_);
        Interface* entry = findLocked(link);
        if (entry == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
        if (entry->enabled == enable) return enable ? STATUS_OBJECT_NAME_EXISTS : STATUS_OBJECT_NAME_NOT_FOUND;
        base = entry->linkBase;
        // The link target is the PDO's own device name, read while the entry is surely in the
        // table.
        target = kernel_.io().deviceName(entry->pdo);
        // Only the first interface of a base to be enabled creates the link, and only the last one
        // to be disabled deletes it.
        if (enable) {
            createLink = !baseInUseLocked(base, entry);
        } else {
            deleteLink = !baseInUseLocked(base, entry);
        }
        // Set before the link exists, so a concurrent setState on a sibling sees this one as
        // enabled and does not create the link too.
        entry->enabled = enable;
    }
    if (createLink) {
        const NTSTATUS status = kernel_.io().objects().createLink(base, target);
        if (!NT_SUCCESS(status)) {
            std::lock_guard lock(mutex_);
            // Looked up again because the vector may have moved the entry while the lock was free.
            if (Interface* entry = findLocked(link)) entry->enabled = false;
            return status;
        }
    }
    // deleteLink's status is ignored; in this branch disabling succeeds once the flag is cleared.
    if (deleteLink) kernel_.io().objects().deleteLink(base);
    return STATUS_SUCCESS;
}

NTSTATUS InterfaceTable::parametersKeyPath(std::string_view link, std::string& path) const {
    std::lock_guard lock(mutex_);
    const Interface* entry = findLocked(link);
    if (entry == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    path = entry->keyPath + "\\Device Parameters";
    return STATUS_SUCCESS;
}

std::vector<std::string> InterfaceTable::links(REFGUID guid, const DEVICE_OBJECT* pdo, bool includeDisabled) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const Interface& entry : interfaces_) {
        if (entry.guid == guid && (pdo == nullptr || entry.pdo == pdo) && (includeDisabled || entry.enabled)) {
            found.push_back(entry.link);
        }
    }
    return found;
}

std::vector<IoManager::InterfaceState> InterfaceTable::interfacesOf(const DEVICE_OBJECT* pdo) const {
    std::lock_guard lock(mutex_);
    std::vector<IoManager::InterfaceState> found;
    for (const Interface& entry : interfaces_) {
        if (entry.pdo == pdo) found.push_back({entry.link, entry.enabled});
    }
    return found;
}

void InterfaceTable::deviceGone(const DEVICE_OBJECT* pdo) {
    // Links are gathered under the lock and disabled after it is released, since setState takes
    // the same mutex.
    std::vector<std::string> enabled;
    {
        std::lock_guard lock(mutex_);
        for (const Interface& entry : interfaces_) {
            if (entry.pdo == pdo && entry.enabled) enabled.push_back(entry.link);
        }
    }
    for (const std::string& link : enabled) setState(link, false);
    std::lock_guard lock(mutex_);
    // Entries leave the table only; nothing here touches their registry keys.
    std::erase_if(interfaces_, [pdo](const Interface& entry) { return entry.pdo == pdo; });
}

}  // namespace cvkernel
