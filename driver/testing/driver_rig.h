// The whole driver on a small machine: a fresh virtual kernel with a registry in a temporary folder, the PnP
// manager loading the driver through its entry, and boards on the bus (window registered, interrupt line wired,
// bus master reaching the common buffers). Tests plug boards, send PnP requests with normal or odd resources,
// and read back what the driver left in the registry and the object namespace. After each test every board is
// unplugged, the driver unloaded, and nothing may be left allocated.
#pragma once

#include "driver/core/context/card_instance.h"
#include "driver/platform/pnp/pnp_manager.h"
#include "driver/platform/testing/virtual_kernel.h"
#include "host/machine_board.h"
#include "host/slot_report.h"
#include "os/registry/registry.h"
#include "os/registry/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvelmk::testing {

constexpr const char* kServiceKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\corvelmk";
constexpr const char* kParametersKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\corvelmk\\parameters";

struct RigBoard {
    std::unique_ptr<cvhost::MachineBoard> board;
    PDEVICE_OBJECT pdo = nullptr;
};

class DriverRig : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Loads the driver through its entry (the registry may be prepared before).
    NTSTATUS Load();
    // Unloads it through the PnP manager.
    void Unload();

    // A board on the bus (its PDO exists; no driver yet).
    RigBoard& Plug(const char* description);
    NTSTATUS Add(RigBoard& board);
    // The start request with the board's normal resources (one window, one interrupt) or the given ones.
    NTSTATUS Start(RigBoard& board);
    NTSTATUS Start(RigBoard& board, const cvkernel::StartResources& resources);
    // Plug, AddDevice and start; the start's status (AddDevice's when that fails).
    NTSTATUS PlugAndStart(const char* description, RigBoard** plugged = nullptr);
    // The board leaves the bus (surprise removal and remove when a stack is on it).
    void Unplug(RigBoard& board);

    // The card of the board's adapter device; null when none.
    CardInstance* CardOf(const RigBoard& board);
    // The driver's slot for the board (by its PDO), or -1.
    int SlotOf(const RigBoard& board);
    // The card interface's "State" key of the board, host form ("" when the board has no interface).
    std::string StateKeyPath(const RigBoard& board);
    cvhost::SlotReport Report(const RigBoard& board);

    // Registry access in host form (kernel paths are accepted too).
    void SetDword(const std::string& path, const std::string& name, std::uint32_t value);
    std::optional<std::uint32_t> GetDword(const std::string& path, const std::string& name);
    std::optional<std::string> GetString(const std::string& path, const std::string& name);
    bool KeyExists(const std::string& path);
    // When the key was last written (the store's FILETIME units); nullopt when it cannot be opened.
    std::optional<std::int64_t> KeyWriteTime(const std::string& path);
    // True when the key exists and vanishes at the next boot.
    bool KeyIsVolatile(const std::string& path);
    std::string CardKey(int cardNumber) const;

    // True when the object namespace holds the name (device or link).
    bool NameExists(const std::string& name);
    // The device name a link points at ("" when there is no such link).
    std::string LinkTarget(const std::string& link);

    // Every pool block still allocated, one line each (empty when none).
    std::string OutstandingBlocks();
    // Kernel objects still held (devices, references, windows, DMA), the PnP manager's own bus driver aside.
    std::vector<std::string> ObjectLeaks();

    cvkernel::Kernel& K() { return **kernel_; }
    cvkernel::PnpManager& Pnp() { return *pnp_; }
    PDRIVER_OBJECT Driver() const { return driver_; }

    cvtest::TempDir dir_;
    std::unique_ptr<cvreg::Registry> registry_;
    std::unique_ptr<cvkernel::testing::VirtualKernel> kernel_;
    std::unique_ptr<cvkernel::PnpManager> pnp_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<std::unique_ptr<RigBoard>> boards_;
    int nextPosition_ = 0;
};

}  // namespace corvelmk::testing
