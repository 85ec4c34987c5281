// The emulated machine's I/O manager, one per kernel (Kernel::io()): the object namespace of device names and
// symbolic links, driver and device objects with their references, PnP device records (PDOs), device
// interfaces, device memory windows, DMA and memory mapped into calling processes. The Windows-named calls
// (io_device.h, irp.h, device_interface.h, device_property.h, io_space.h, dma.h, user_mapping.h) work on it; this
// interface is for the host, the PnP manager and tests.
//
// Host paths and names here are UTF-8 ("\Device\corvelmkSys000", "\DosDevices\corvelmkSys000",
// "\??\PCI#...#{guid}\{ref}"; "\\.\x" is the same as "\DosDevices\x").
#pragma once

#include "driver/platform/io/io_objects.h"
#include "driver/platform/mm/register_target.h"
#include "driver/platform/base/types.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cvkernel {

class Kernel;
class ObjectSpace;
class IoSpace;
class DmaSpace;
class InterfaceTable;
class UserMappings;
class TargetEvents;

// What the bus driver knows about one PnP device.
struct PdoDescription {
    // The first is the most specific, e.g. "PCI\VEN_1382&DEV_4444&SUBSYS_000110EE&REV_09".
    std::vector<std::string> hardwareIds;
    std::vector<std::string> compatibleIds;
    // The bus-relative part of the device instance path ("4&1A2B3C4D&0&0010"); empty: the PnP manager makes one.
    std::string instanceId;
    std::string description;
    std::string location;
};

class IoManager {
public:
    explicit IoManager(Kernel& kernel);
    // Prints the leak report (if any) and returns what is left to the system.
    ~IoManager();
    IoManager(const IoManager&) = delete;
    IoManager& operator=(const IoManager&) = delete;

    // --- names ---
    // The device a path names (a device name, a symbolic link, an enabled interface link), referenced (release
    // it with ObDereferenceObject); `remainder` receives what followed the device's part of the path (the file
    // name of an open). Null with `status` set when nothing is found.
    PDEVICE_OBJECT referenceDevice(std::string_view path, std::string* remainder = nullptr, NTSTATUS* status = nullptr);
    // The name a symbolic link points at.
    std::optional<std::string> linkTarget(std::string_view link) const;
    // Every device name and every link, for inspection.
    std::vector<std::string> names() const;
    // The device's name ("" for an unnamed device).
    std::string deviceName(const DEVICE_OBJECT* device) const;

    // --- objects ---
    // True while the device object exists (created and not yet freed).
    bool exists(const DEVICE_OBJECT* device) const;
    // True between IoCreateDevice and IoDeleteDevice.
    bool isActive(const DEVICE_OBJECT* device) const;
    // References held on the device, its creation's own included.
    long references(const DEVICE_OBJECT* device) const;
    // Driver objects for the PnP manager: the object is named "\Driver\<name>"; every major function refuses
    // requests until the driver's entry fills the table. Deleting it frees its driver object extensions; the
    // driver's devices must be gone (each one left is reported as a leak).
    PDRIVER_OBJECT createDriverObject(std::string_view name);
    void deleteDriverObject(PDRIVER_OBJECT driver);
    // Devices the driver still has.
    std::vector<PDEVICE_OBJECT> devicesOf(const DRIVER_OBJECT* driver) const;

    // --- PnP devices ---
    // Creates a PDO of `busDriver` for a device the bus found (named "\Device\NTPNP_PCI0001" and onwards).
    NTSTATUS createPdo(PDRIVER_OBJECT busDriver, const PdoDescription& description, PDEVICE_OBJECT* pdo);
    // Null for a device that is no PDO.
    const PdoDescription* pdoDescription(const DEVICE_OBJECT* device) const;
    // "PCI\VEN_1382&DEV_4444&SUBSYS_000110EE&REV_09\4&1A2B3C4D&0&0010".
    std::string instancePath(const DEVICE_OBJECT* pdo) const;
    // Interface link names ("\??\...") registered on the PDO, and whether each is enabled.
    struct InterfaceState {
        std::string link;
        bool enabled;
    };
    std::vector<InterfaceState> interfacesOf(const DEVICE_OBJECT* pdo) const;

    // --- leaks ---
    // Every object still held: devices, extra references, driver objects, mapped windows, DMA adapters, common
    // buffers and user mappings; one line each. Empty when all is returned.
    std::vector<std::string> leaks() const;

    // --- fault knobs ---
    // MmGetSystemAddressForMdlSafe answers null while set.
    void setMdlMappingFails(bool fails);
    bool mdlMappingFails() const;

    // The parts, for the kernel calls and the host.
    ObjectSpace& objects() { return *objects_; }
    IoSpace& space() { return *space_; }
    DmaSpace& dma() { return *dma_; }
    InterfaceTable& interfaces() { return *interfaces_; }
    UserMappings& userMappings() { return *userMappings_; }
    TargetEvents& targetEvents() { return *targetEvents_; }
    Kernel& kernel() { return kernel_; }

private:
    Kernel& kernel_;
    std::unique_ptr<ObjectSpace> objects_;
    std::unique_ptr<IoSpace> space_;
    std::unique_ptr<DmaSpace> dma_;
    std::unique_ptr<InterfaceTable> interfaces_;
    std::unique_ptr<UserMappings> userMappings_;
    std::unique_ptr<TargetEvents> targetEvents_;
    std::atomic<bool> mdlMappingFails_{false};
};

}  // namespace cvkernel
