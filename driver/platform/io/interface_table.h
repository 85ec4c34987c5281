// Device interfaces of the machine (IoManager::interfaces()): which interfaces are registered on which PDO,
// which are enabled, their link names and registry keys. Enabling an interface makes its link (the part before
// the reference string) name the PDO in the object namespace; interfaces of one class on one PDO share that
// link, which goes when the last of them is disabled.
#pragma once

#include "driver/platform/base/guid.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/base/status.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace cvkernel {

class Kernel;

// The registry key under which the interface classes keep their interfaces.
constexpr std::string_view kDeviceClassesKey = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\DeviceClasses";

class InterfaceTable {
public:
    explicit InterfaceTable(Kernel& kernel) : kernel_(kernel) {}
    InterfaceTable(const InterfaceTable&) = delete;
    InterfaceTable& operator=(const InterfaceTable&) = delete;

    // The link name ("\??\...") of the interface, registered (and its registry key created) on first use.
    NTSTATUS registerInterface(PDEVICE_OBJECT pdo, REFGUID guid, std::string_view reference, std::string& link);
    NTSTATUS setState(std::string_view link, bool enable);
    // The registry path of the interface's "Device Parameters" key.
    NTSTATUS parametersKeyPath(std::string_view link, std::string& path) const;
    // Link names of the class (of one PDO when given), enabled ones only unless `includeDisabled`.
    std::vector<std::string> links(REFGUID guid, const DEVICE_OBJECT* pdo, bool includeDisabled) const;
    std::vector<IoManager::InterfaceState> interfacesOf(const DEVICE_OBJECT* pdo) const;
    // The PDO is being deleted: its interfaces are disabled and forgotten (their registry keys stay).
    void deviceGone(const DEVICE_OBJECT* pdo);

private:
    struct Interface {
        const DEVICE_OBJECT* pdo;
        GUID guid;
        std::string link;      // "\??\PCI#...#{guid}\ref"
        std::string linkBase;  // "\??\PCI#...#{guid}": the namespace link
        std::string keyPath;   // "...\DeviceClasses\{guid}\##?#PCI#...#{guid}\#ref"
        bool enabled = false;
    };
    Interface* findLocked(std::string_view link);
    const Interface* findLocked(std::string_view link) const;
    bool baseInUseLocked(const std::string& linkBase, const Interface* except) const;

    Kernel& kernel_;
    mutable std::mutex mutex_;
    std::vector<Interface> interfaces_;
};

}  // namespace cvkernel
