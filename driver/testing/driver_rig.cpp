/*
 * Builds the DriverRig fixture, in which the real driver runs under the PnP manager on a virtual
 * kernel with a registry in a temporary folder. SetUp creates only the registry, kernel and PnP
 * manager; each test loads the driver, plugs boards and sends AddDevice and start itself. The
 * query helpers read the registry store, the object namespace and the pool directly, without going
 * through the driver. TearDown clears pool faults, unplugs every board, unloads the driver, drains
 * the kernel and requires that no pool block, kernel object or driver global is left.
 */
#include "driver/testing/driver_rig.h"

#include "driver/core/entry/card_start.h"
#include "driver/core/control/control_device.h"
#include "driver/core/entry/driver_entry.h"
#include "driver/platform/io/interface_table.h"
#include "driver/platform/io/io_device.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/mm/tagged_pool.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace corvelmk::testing {
namespace {

constexpr ULONGLONG kWindowBase = 0xE0000000;
constexpr ULONGLONG kWindowStride = 0x100000;
constexpr ULONG kFirstVector = 0x40;
constexpr KIRQL kDeviceIrql = 6;

std::string Lower(std::string text) {
    // Each char goes through unsigned char, because std::tolower needs a non-negative value.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

void DriverRig::SetUp() {
    std::string error;
    registry_ = cvreg::Registry::open(dir_ / "registry.db", error);
    ASSERT_TRUE(registry_) << error;
    kernel_ = std::make_unique<cvkernel::testing::VirtualKernel>();
    K().attachRegistry(registry_.get());
    pnp_ = std::make_unique<cvkernel::PnpManager>(K());
}

void DriverRig::TearDown() {
    // Cleared first so the unplug and unload calls below do not meet the pool faults a test armed.
    K().pool().clearFaults();
    for (auto& board : boards_) Unplug(*board);
    if (driver_ != nullptr) Unload();
    // Lets queued work finish before the leak checks, so blocks freed by that work are not
    // reported.
    K().runUntilIdle();
    EXPECT_EQ(OutstandingBlocks(), "");
    EXPECT_EQ(ObjectLeaks(), std::vector<std::string>{});
    // The driver global must be gone once the driver is unloaded.
    EXPECT_EQ(g_driver, nullptr);
    // Boards are destroyed only after the checks; the PnP manager goes before the kernel it was
    // built on.
    boards_.clear();
    pnp_.reset();
    kernel_.reset();
}

NTSTATUS DriverRig::Load() {
    return pnp_->loadDriver("corvelmk", DriverEntry, &driver_);
}

void DriverRig::Unload() {
    pnp_->unloadDriver(driver_);
    driver_ = nullptr;
}

RigBoard& DriverRig::Plug(const char* description) {
    const auto parsed = cvboard::BoardDescription::Parse(description);
    EXPECT_TRUE(parsed.description) << parsed.error;
    // Positions only grow, so each board plugged in a test gets its own window, bus line and
    // vector.
    const int position = nextPosition_++;
    cvhost::BoardResources resources;
    resources.windowBase = kWindowBase + kWindowStride * static_cast<ULONGLONG>(position);
    resources.busLine = 16 + static_cast<ULONG>(position);
    resources.vector = kFirstVector + static_cast<ULONG>(position);
    resources.irql = kDeviceIrql;
    auto board = std::make_unique<RigBoard>();
    std::string error;
    board->board = cvhost::MachineBoard::Create(K(), *parsed.description, resources, error);
    EXPECT_TRUE(board->board) << error;
    EXPECT_EQ(pnp_->plugDevice(board->board->PdoDescription(), &board->pdo), STATUS_SUCCESS);
    boards_.push_back(std::move(board));
    return *boards_.back();
}

NTSTATUS DriverRig::Add(RigBoard& board) { return pnp_->addDevice(driver_, board.pdo); }

NTSTATUS DriverRig::Start(RigBoard& board) { return Start(board, board.board->StartResources()); }

NTSTATUS DriverRig::Start(RigBoard& board, const cvkernel::StartResources& resources) {
    return pnp_->startDevice(board.pdo, resources);
}

NTSTATUS DriverRig::PlugAndStart(const char* description, RigBoard** plugged) {
    RigBoard& board = Plug(description);
    // Set before AddDevice, so the caller gets the board even when adding or starting fails.
    if (plugged != nullptr) *plugged = &board;
    const NTSTATUS added = Add(board);
    if (!NT_SUCCESS(added)) return added;
    return Start(board);
}

void DriverRig::Unplug(RigBoard& board) {
    if (board.pdo != nullptr) pnp_->unplugDevice(board.pdo);
    // Clearing the PDO makes a second Unplug, as in TearDown, do nothing, and makes CardOf return
    // null.
    board.pdo = nullptr;
}

CardInstance* DriverRig::CardOf(const RigBoard& board) {
    if (board.pdo == nullptr) return nullptr;
    const PDEVICE_OBJECT top = IoGetAttachedDevice(board.pdo);
    // With nothing attached the top of the stack is the PDO itself, so there is no adapter device
    // and no card.
    if (top == board.pdo) return nullptr;
    return DescriptorOf(top)->card;
}

int DriverRig::SlotOf(const RigBoard& board) {
    // Returns -1 when the driver is not loaded or no slot among the first kMaxCards holds this
    // PDO.
    if (g_driver == nullptr) return -1;
    for (int slot = 0; slot < kMaxCards; ++slot) {
        if (g_driver->pnpDevices[slot] == board.pdo) return slot;
    }
    return -1;
}

std::string DriverRig::StateKeyPath(const RigBoard& board) {
    cvkernel::InterfaceTable& interfaces = K().io().interfaces();
    for (const std::string& link : interfaces.links(kCardInterfaceClass, board.pdo, true)) {
        std::string path;
        // The first link whose parameters key resolves wins.
        if (NT_SUCCESS(interfaces.parametersKeyPath(link, path))) return path + "\\State";
    }
    return {};
}

cvhost::SlotReport DriverRig::Report(const RigBoard& board) {
    cvhost::SlotReport report;
    const std::string path = StateKeyPath(board);
    // Non-fatal checks, so on failure the report comes back default-constructed.
    EXPECT_FALSE(path.empty());
    EXPECT_EQ(cvhost::ReadSlotReport(*registry_, path, report), cvreg::Status::Ok);
    return report;
}

void DriverRig::SetDword(const std::string& path, const std::string& name, std::uint32_t value) {
    cvreg::Key key;
    ASSERT_EQ(registry_->createKey(path, cvreg::CreateOptions{}, key), cvreg::Status::Ok) << path;
    ASSERT_EQ(registry_->setDword(key, name, value), cvreg::Status::Ok);
}

std::optional<std::uint32_t> DriverRig::GetDword(const std::string& path, const std::string& name) {
    cvreg::Key key;
    std::uint32_t value = 0;
    // An unopenable key and an unreadable value both give nullopt.
    if (registry_->openKey(path, key) != cvreg::Status::Ok) return std::nullopt;
    if (registry_->getDword(key, name, value) != cvreg::Status::Ok) return std::nullopt;
    return value;
}

std::optional<std::int64_t> DriverRig::KeyWriteTime(const std::string& path) {
    cvreg::Key key;
    cvreg::KeyInfo info;
    if (registry_->openKey(path, key) != cvreg::Status::Ok) return std::nullopt;
    if (registry_->queryKey(key, info) != cvreg::Status::Ok) return std::nullopt;
    return info.lastWriteTime;
}

std::optional<std::string> DriverRig::GetString(const std::string& path, const std::string& name) {
    cvreg::Key key;
    std::string value;
    if (registry_->openKey(path, key) != cvreg::Status::Ok) return std::nullopt;
    if (registry_->getString(key, name, value) != cvreg::Status::Ok) return std::nullopt;
    return value;
}

bool DriverRig::KeyExists(const std::string& path) {
    cvreg::Key key;
    return registry_->openKey(path, key) == cvreg::Status::Ok;
}

bool DriverRig::KeyIsVolatile(const std::string& path) {
    cvreg::Key key;
    cvreg::KeyInfo info;
    // Short-circuits: the key is queried only once it opens.
    return registry_->openKey(path, key) == cvreg::Status::Ok && registry_->queryKey(key, info) == cvreg::Status::Ok &&
           info.isVolatile;
}

std::string DriverRig::CardKey(int cardNumber) const {
    return std::string(kParametersKey) + "\\card" + std::to_string(cardNumber);
}

bool DriverRig::NameExists(const std::string& name) {
    const std::string wanted = Lower(name);
    // Names are compared case-insensitively, so "\Device\X" matches "\device\x".
    for (const std::string& existing : K().io().names()) {
        if (Lower(existing) == wanted) return true;
    }
    return false;
}

std::string DriverRig::LinkTarget(const std::string& link) {
    // A missing link gives the empty string.
    return K().io().linkTarget(link).value_or("");
}

std::string DriverRig::OutstandingBlocks() {
    std::ostringstream text;
    for (const cvkernel::PoolBlock& block : K().pool().outstanding()) {
        // One line per block: tag text, size and the block's sequence number after '#'.
        text << cvkernel::TagText(block.tag) << " " << block.size << " #" << block.sequence << "\n";
    }
    return text.str();
}

std::vector<std::string> DriverRig::ObjectLeaks() {
    std::vector<std::string> leaks = K().io().leaks();
    const std::string busDriver = "driver object \\Driver\\PCI was never deleted";
    // Removes every entry equal to the bus driver's message and nothing else.
    std::erase(leaks, busDriver);
    return leaks;
}

}  // namespace corvelmk::testing
