// The I/O manager's objects and names (IoManager::objects()): every device object with its references and its
// PDO description, every driver object with its extensions, and the namespace of device names and symbolic
// links. One lock guards all of it, device stack links included; it is never held while driver code runs or
// while a device's memory is checked and freed.
#pragma once

#include "driver/platform/io/io_manager.h"
#include "driver/platform/io/io_objects.h"
#include "driver/platform/mm/pool.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvkernel {

class Kernel;

constexpr ULONG kDeviceObjectTag = PoolTag("Devi");
constexpr ULONG kDriverExtensionTag = PoolTag("DrvX");

// A path split into its object directory ("Device", "GLOBAL??", "Driver"), the object's own name and what
// follows it ("\{ref}" or empty). The aliases "\??\", "\DosDevices\" and "\\.\" become "GLOBAL??".
struct ObjectPath {
    std::string directory;
    std::string leaf;
    std::string remainder;
    // "\<directory>\<leaf>".
    std::string name() const { return "\\" + directory + "\\" + leaf; }
};
std::optional<ObjectPath> ParseObjectPath(std::string_view path);
// ASCII case folding, the way object names compare.
std::string FoldName(std::string_view name);

class ObjectSpace {
public:
    explicit ObjectSpace(Kernel& kernel);
    ~ObjectSpace();
    ObjectSpace(const ObjectSpace&) = delete;
    ObjectSpace& operator=(const ObjectSpace&) = delete;

    // --- devices (the Io calls) ---
    NTSTATUS createDevice(PDRIVER_OBJECT driver, ULONG extensionSize, const std::optional<std::string>& name,
                          DEVICE_TYPE type, ULONG characteristics, bool exclusive, PDEVICE_OBJECT* device);
    void deleteDevice(PDEVICE_OBJECT device);
    // False when `object` is no device object (the caller then tries other kinds).
    bool reference(PVOID object, LONG_PTR* count);
    bool dereference(PVOID object, LONG_PTR* count);
    PDEVICE_OBJECT attach(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
    void detach(PDEVICE_OBJECT target);
    PDEVICE_OBJECT top(PDEVICE_OBJECT device, bool referenced);
    PDEVICE_OBJECT lower(PDEVICE_OBJECT device, bool referenced);

    // --- links ---
    NTSTATUS createLink(std::string_view link, std::string_view target);
    NTSTATUS deleteLink(std::string_view link);

    // --- lookups ---
    PDEVICE_OBJECT referenceByPath(std::string_view path, std::string* remainder, NTSTATUS* status);
    std::optional<std::string> linkTarget(std::string_view link) const;
    std::vector<std::string> names() const;
    std::string deviceName(const DEVICE_OBJECT* device) const;
    bool exists(const DEVICE_OBJECT* device) const;
    bool isActive(const DEVICE_OBJECT* device) const;
    long references(const DEVICE_OBJECT* device) const;

    // --- drivers ---
    PDRIVER_OBJECT createDriver(std::string_view name);
    void deleteDriver(PDRIVER_OBJECT driver);
    bool isDriver(const DRIVER_OBJECT* driver) const;
    std::vector<PDEVICE_OBJECT> devicesOf(const DRIVER_OBJECT* driver) const;
    NTSTATUS allocateDriverExtension(PDRIVER_OBJECT driver, PVOID id, ULONG size, PVOID* extension);
    PVOID driverExtension(PDRIVER_OBJECT driver, PVOID id) const;

    // --- PnP devices ---
    NTSTATUS createPdo(PDRIVER_OBJECT busDriver, const PdoDescription& description, PDEVICE_OBJECT* pdo);
    const PdoDescription* pdoDescription(const DEVICE_OBJECT* device) const;

    std::vector<std::string> leaks() const;

private:
    struct DeviceRecord {
        std::string name;    // "\Device\x", or empty
        std::string driver;  // "\Driver\x", for reports that outlive the driver object
        long references = 1;
        bool deleted = false;
        std::unique_ptr<PdoDescription> pdo;
    };
    struct DriverRecord;
    struct NameEntry {
        PDEVICE_OBJECT device = nullptr;  // a device name
        PDRIVER_OBJECT driver = nullptr;  // a driver name
        std::string target;               // a link's target (device and driver null)
        std::string display;              // the name as created
    };

    DeviceRecord* recordLocked(const DEVICE_OBJECT* device);
    const DeviceRecord* recordLocked(const DEVICE_OBJECT* device) const;
    // Unlinks the device from its driver's list and frees its memory; called without the lock.
    void freeDevice(PDEVICE_OBJECT device);
    std::string describeLocked(const DEVICE_OBJECT* device) const;

    Kernel& kernel_;
    mutable std::mutex mutex_;
    std::map<const DEVICE_OBJECT*, DeviceRecord> devices_;
    std::map<const DRIVER_OBJECT*, std::unique_ptr<DriverRecord>> drivers_;
    std::map<std::string, NameEntry> names_;  // by folded name
    ULONG nextAutoName_ = 1;
    ULONG nextPdo_ = 1;
};

}  // namespace cvkernel
