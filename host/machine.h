// The emulated machine: one kernel (virtual time in tests, real time in the daemon), the registry of the prefix
// attached to it, the PnP manager with the driver it loads, and the boards plugged into its bus.
//
// Slots: the driver takes the first free of its eight card slots at AddDevice and frees it when the card is torn
// down; the machine keeps the same table, so "slot" here is the driver's slot. A board whose start failed has
// had its stack removed (the driver freed the slot) but stays listed at that slot with its start-up report
// until it is unplugged or the slot is given to the next board.
//
// Threads: every call comes from one thread at a time, which plays the PnP manager's thread; the driver runs at
// PASSIVE_LEVEL on it. With a virtual kernel that is the test's thread, and waits inside the driver move
// virtual time.
#pragma once

#include "board/board_description.h"
#include "board/clock/clock_bus.h"
#include "board/clock/clock_signal.h"
#include "board/input_source.h"
#include "board/output_capture.h"
#include "driver/platform/io/io_objects.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/pnp/pnp_manager.h"
#include "host/control_protocol.h"
#include "host/machine_board.h"
#include "host/slot_report.h"
#include "os/registry/registry.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cvhost {

// The driver's service: its key is "\Registry\Machine\System\CurrentControlSet\Services\corvelmk".
constexpr const char* kServiceName = "corvelmk";

struct MachineOptions {
    bool virtualTime = false;
    // The prefix's registry store; it must outlive the machine.
    cvreg::Registry* registry = nullptr;
    PDRIVER_INITIALIZE driverEntry = nullptr;
    cvkernel::KernelOptions kernel;
};

struct PlugResult {
    bool ok = false;          // added and started
    std::optional<int> slot;  // the driver's slot, also when the start failed
    NTSTATUS status = 0;      // the last PnP step's
    std::string message;      // one line
};

struct UnplugResult {
    bool ok = false;
    std::string message;
};

// The outcome of a change to a board's world: a line for the user either way.
struct WorldResult {
    bool ok = false;
    bool invalid = false;  // the request's words were wrong (a capture id the machine never gave out)
    std::string message;
};

// Captures the machine remembers for their status; finished ones are forgotten, oldest first, beyond this.
constexpr std::size_t kMaxCapturesKept = 64;

// A board the machine lists: where it sits, what it is, and where the driver keeps its start-up report.
struct ListedBoard {
    int slot = 0;
    std::string board;         // its description, "4444:09"
    std::string stateKeyPath;  // the card interface's "State" key; empty when the driver made none
};

struct StopReport {
    std::string text;            // removals, the pool report and whatever else the driver left behind
    std::size_t outstanding = 0; // pool blocks and kernel objects still held after the unload
};

class Machine {
public:
    // Creates the kernel and installs it as the process's current one for the machine's lifetime.
    explicit Machine(const MachineOptions& options);
    // Stops the machine when that has not been done.
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Runs the driver's entry; the status it returned.
    NTSTATUS Load();
    bool Loaded() const { return driver_ != nullptr; }

    // A board appears on the bus: the PnP manager runs AddDevice, then the start with one memory window and one
    // interrupt. Returns once the start has finished.
    PlugResult Plug(const cvboard::BoardDescription& description);
    // The board of `slot` leaves the bus, as `kind` says.
    UnplugResult Unplug(int slot, UnplugKind kind);
    // Orderly removal of every board, unload of the driver, and the report of what is still allocated. Later
    // plugs fail.
    StopReport Stop();
    bool Stopped() const { return stopped_; }

    // Every listed slot in slot order with its report as the driver wrote it, then the failed boards that lost
    // their slot to a later board, with the slot they held. `error` tells registry trouble
    // (the reports it could read are still there).
    std::vector<SlotReport> Status(std::string& error);
    // The boards Status lists, in the same order, without reading their reports.
    std::vector<ListedBoard> Listed() const;
    // The board's register file or chips as text; nothing and `error` when the slot holds no board.
    std::optional<std::string> BoardText(int slot, BoardView view, std::string& error);

    // The world around the boards (board/input_signal.h, board/output_capture.h).
    // What input pair `pair` of the board in `slot` carries; a file is read now.
    WorldResult SetInput(int slot, int pair, const cvboard::InputSourceSpec& source);
    // Starts recording an output of the board in `slot`; the message is the capture's id. Refused while the
    // board's DMA engine is not running through a ring: its outputs then give no samples.
    WorldResult StartCapture(int slot, int output, double seconds, const std::string& path);
    // What a clock line of the board in `slot` carries (board/clock/clock_signal.h); the TDM bus is the whole
    // machine's, so setting it through one board sets it for all.
    WorldResult SetClockInput(int slot, cvboard::ClockInput input, const cvboard::ClockSignal& signal);
    // A capture's status; nothing and `error` when the slot has no capture of that id.
    std::optional<cvboard::CaptureStatus> CaptureStatusOf(int slot, std::uint64_t id, std::string& error);
    WorldResult CancelCapture(int slot, std::uint64_t id);

    cvkernel::Kernel& Kernel() { return *kernel_; }
    // Gone once the machine has stopped.
    cvkernel::PnpManager* Pnp() { return pnp_.get(); }
    PDRIVER_OBJECT Driver() const { return driver_; }
    // Null when the slot holds no board.
    cvboard::Board* BoardIn(int slot);
    PDEVICE_OBJECT PdoIn(int slot);

private:
    struct Entry {
        std::unique_ptr<MachineBoard> board;
        PDEVICE_OBJECT pdo = nullptr;
        int position = 0;            // place on the bus, which fixes its window and interrupt
        bool stackPresent = false;   // the driver holds the slot
        std::string stateKeyPath;    // the card interface's "State" key; empty when the driver made none
    };

    std::optional<int> FreePosition() const;
    std::optional<int> FreeSlot() const;
    std::string StateKeyOf(PDEVICE_OBJECT pdo) const;
    // "; <InitMsg>" when the card's State key holds a message.
    std::string ReportedMessage(const std::string& stateKeyPath) const;
    // Takes the entry's device off the bus and drops the board.
    void Discard(std::unique_ptr<Entry> entry);
    // What the driver answered to the requests of one way out.
    struct Answers {
        std::string said;      // "query remove STATUS_SUCCESS, remove STATUS_SUCCESS"
        bool ok = true;        // every request succeeded
        bool refused = false;  // the query failed, so nothing else was sent
    };
    Answers SendUnplugRequests(PDEVICE_OBJECT pdo, UnplugKind kind, bool queryFirst);

    MachineOptions options_;
    std::unique_ptr<cvkernel::Kernel> kernel_;
    std::unique_ptr<cvkernel::KernelScope> scope_;
    std::unique_ptr<cvkernel::PnpManager> pnp_;
    PDRIVER_OBJECT driver_ = nullptr;
    bool stopped_ = false;
    // The clock lines the machine's boards share: the TDM bus and the SyncBus.
    std::shared_ptr<cvboard::ClockBus> clockBus_ = std::make_shared<cvboard::ClockBus>();
    std::array<std::unique_ptr<Entry>, kMaxSlots> slots_;
    // Boards whose start failed and whose slot the driver has since given to another board. They are still on
    // the bus and their reports still stand, so status lists them (with the slot they held) until unplugged.
    std::vector<std::pair<int, std::unique_ptr<Entry>>> displaced_;

    struct CaptureEntry {
        int slot = 0;
        std::shared_ptr<cvboard::OutputCapture> capture;
    };
    // By id, so the oldest comes first.
    std::map<std::uint64_t, CaptureEntry> captures_;
    std::uint64_t nextCaptureId_ = 1;
};

}  // namespace cvhost
