/*
 * Builds the I/O manager's parts (object space, I/O space, DMA, interface table, user mappings,
 * target events) in the constructor and forwards most queries to the object space. The destructor
 * prints whatever leaks() still finds before the parts are destroyed. instancePath joins a PDO's
 * first hardware ID and its instance id.
 */
#include "driver/platform/io/io_manager.h"

#include "driver/platform/mm/device_memory.h"
#include "driver/platform/mm/dma_space.h"
#include "driver/platform/io/interface_table.h"
#include "driver/platform/io/object_space.h"
#include "driver/platform/io/target_events.h"
#include "driver/platform/mm/user_mapping.h"

#include <cstdio>

namespace cvkernel {

// Every part gets the same kernel except TargetEvents, which takes none.
IoManager::IoManager(Kernel& kernel)
    : kernel_(kernel),
      objects_(std::make_unique<ObjectSpace>(kernel)),
      space_(std::make_unique<IoSpace>(kernel)),
      dma_(std::make_unique<DmaSpace>(kernel)),
      interfaces_(std::make_unique<InterfaceTable>(kernel)),
      userMappings_(std::make_unique<UserMappings>(kernel)),
      targetEvents_(std::make_unique<TargetEvents>()) {}

IoManager::~IoManager() {
    // Collected in the destructor body, before the unique_ptr members are destroyed.
    const std::vector<std::string> left = leaks();
    if (!left.empty()) {
        std::fprintf(stderr, "corvelmk kernel: I/O objects still held at shutdown:\n");
        for (const std::string& line : left) std::fprintf(stderr, "  %s\n", line.c_str());
    }
}

PDEVICE_OBJECT IoManager::referenceDevice(std::string_view path, std::string* remainder, NTSTATUS* status) {
    return objects_->referenceByPath(path, remainder, status);
}

std::optional<std::string> IoManager::linkTarget(std::string_view link) const { return objects_->linkTarget(link); }

std::vector<std::string> IoManager::names() const { return objects_->names(); }

std::string IoManager::deviceName(const DEVICE_OBJECT* device) const { return objects_->deviceName(device); }

bool IoManager::exists(const DEVICE_OBJECT* device) const { return objects_->exists(device); }

bool IoManager::isActive(const DEVICE_OBJECT* device) const { return objects_->isActive(device); }

long IoManager::references(const DEVICE_OBJECT* device) const { return objects_->references(device); }

PDRIVER_OBJECT IoManager::createDriverObject(std::string_view name) { return objects_->createDriver(name); }

void IoManager::deleteDriverObject(PDRIVER_OBJECT driver) { objects_->deleteDriver(driver); }

std::vector<PDEVICE_OBJECT> IoManager::devicesOf(const DRIVER_OBJECT* driver) const {
    return objects_->devicesOf(driver);
}

NTSTATUS IoManager::createPdo(PDRIVER_OBJECT busDriver, const PdoDescription& description, PDEVICE_OBJECT* pdo) {
    return objects_->createPdo(busDriver, description, pdo);
}

const PdoDescription* IoManager::pdoDescription(const DEVICE_OBJECT* device) const {
    return objects_->pdoDescription(device);
}

std::string IoManager::instancePath(const DEVICE_OBJECT* pdo) const {
    // A device without a PDO description yields "", which InterfaceTable::registerInterface
    // refuses with STATUS_INVALID_DEVICE_REQUEST.
    const PdoDescription* description = pdoDescription(pdo);
    if (description == nullptr) return {};
    // Example: hardware ID "PCI\VEN_1382&DEV_4444&SUBSYS_000110EE&REV_09" and instance
    // "4&1A2B3C4D&0&0010" give "PCI\VEN_1382&DEV_4444&SUBSYS_000110EE&REV_09\4&1A2B3C4D&0&0010";
    // only the first hardware ID is used.
    return description->hardwareIds.front() + "\\" + description->instanceId;
}

std::vector<IoManager::InterfaceState> IoManager::interfacesOf(const DEVICE_OBJECT* pdo) const {
    return interfaces_->interfacesOf(pdo);
}

std::vector<std::string> IoManager::leaks() const {
    // Object space lines come first, then I/O space, DMA and user mappings; the interface table
    // and target events add none.
    std::vector<std::string> all = objects_->leaks();
    for (std::string& line : space_->leaks()) all.push_back(std::move(line));
    for (std::string& line : dma_->leaks()) all.push_back(std::move(line));
    for (std::string& line : userMappings_->leaks()) all.push_back(std::move(line));
    return all;
}

// The flag is atomic, so host or test threads may set it while driver threads read it.
void IoManager::setMdlMappingFails(bool fails) { mdlMappingFails_ = fails; }

bool IoManager::mdlMappingFails() const { return mdlMappingFails_; }

}  // namespace cvkernel
