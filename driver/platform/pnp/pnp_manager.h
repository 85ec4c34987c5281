// The PnP manager of the emulated machine, for the host and for tests: loads a driver (its entry runs with a
// driver object and the service's registry path), plugs devices in as PDOs of its bus driver, runs the
// driver's AddDevice, and sends the PnP requests of a device's life to the top of its stack. Every call runs
// the driver at PASSIVE_LEVEL in the calling thread, as the PnP manager's own thread would, and returns the
// status the driver answered.
#pragma once

#include "driver/platform/io/io_manager.h"
#include "driver/platform/io/irp.h"
#include "driver/platform/io/resources.h"

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cvkernel {

class Kernel;

// The kernel path of a service's registry key: "\Registry\Machine\System\CurrentControlSet\Services\<name>".
std::string ServiceKeyPath(std::string_view serviceName);

// Resource descriptors for the start request of a card.
struct StartResources {
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> raw;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> translated;
};
CM_PARTIAL_RESOURCE_DESCRIPTOR MemoryResource(ULONGLONG start, ULONG length);
CM_PARTIAL_RESOURCE_DESCRIPTOR PortResource(ULONGLONG start, ULONG length);
// Level-sensitive and shared, as PCI interrupts are.
CM_PARTIAL_RESOURCE_DESCRIPTOR InterruptResource(ULONG level, ULONG vector, KAFFINITY affinity);
// What a PCI card normally gets: one memory window and one interrupt. The raw interrupt is the bus's line
// (`busLine`), the translated one the kernel's `vector` at device level `irql`.
StartResources CardResources(ULONGLONG windowBase, ULONG windowLength, ULONG busLine, ULONG vector, KIRQL irql);

class PnpManager {
public:
    explicit PnpManager(Kernel& kernel);
    // Deletes the PDOs still plugged in (their stacks must have been removed) and the bus driver.
    ~PnpManager();
    PnpManager(const PnpManager&) = delete;
    PnpManager& operator=(const PnpManager&) = delete;

    // Creates the driver object "\Driver\<serviceName>" (and the service key when missing) and runs `entry`.
    // When the entry fails the driver object is deleted again (without its unload routine, as Windows does) and
    // `driver` is null.
    NTSTATUS loadDriver(std::string_view serviceName, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* driver);
    // Runs the driver's unload routine and deletes the driver object; devices the driver left behind are
    // reported as leaks.
    void unloadDriver(PDRIVER_OBJECT driver);

    // A device appears on the bus.
    NTSTATUS plugDevice(const PdoDescription& description, PDEVICE_OBJECT* pdo);
    // Runs the driver's AddDevice for the device.
    NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
    // IRP_MN_START_DEVICE with the resource lists. A failed start is followed by IRP_MN_REMOVE_DEVICE, as the
    // PnP manager tears a stack down whose start failed.
    NTSTATUS startDevice(PDEVICE_OBJECT pdo, const StartResources& resources);
    // Any PnP request without parameters (query remove, remove, cancel remove, stop, query stop, cancel stop,
    // surprise removal).
    NTSTATUS sendPnp(PDEVICE_OBJECT pdo, UCHAR minorFunction);
    NTSTATUS queryRemove(PDEVICE_OBJECT pdo) { return sendPnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE); }
    NTSTATUS cancelRemove(PDEVICE_OBJECT pdo) { return sendPnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE); }
    NTSTATUS remove(PDEVICE_OBJECT pdo) { return sendPnp(pdo, IRP_MN_REMOVE_DEVICE); }
    NTSTATUS queryStop(PDEVICE_OBJECT pdo) { return sendPnp(pdo, IRP_MN_QUERY_STOP_DEVICE); }
    NTSTATUS cancelStop(PDEVICE_OBJECT pdo) { return sendPnp(pdo, IRP_MN_CANCEL_STOP_DEVICE); }
    NTSTATUS stop(PDEVICE_OBJECT pdo) { return sendPnp(pdo, IRP_MN_STOP_DEVICE); }
    NTSTATUS surpriseRemoval(PDEVICE_OBJECT pdo) { return sendPnp(pdo, IRP_MN_SURPRISE_REMOVAL); }
    // The device leaves the bus: surprise removal and remove when a driver stack is on it, then the PDO goes.
    void unplugDevice(PDEVICE_OBJECT pdo);

    // The bus driver that owns every PDO.
    PDRIVER_OBJECT busDriver() const { return busDriver_; }

private:
    NTSTATUS sendRequest(PDEVICE_OBJECT pdo, UCHAR minorFunction, PCM_RESOURCE_LIST raw, PCM_RESOURCE_LIST translated);

    Kernel& kernel_;
    PDRIVER_OBJECT busDriver_;
    std::vector<PDEVICE_OBJECT> pdos_;
};

}  // namespace cvkernel
