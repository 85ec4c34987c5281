/*
 * Runs a kernel (virtual or real time), its PnP manager and one loaded driver, and moves cards
 * through plug, start, unplug and shutdown. Load must succeed before Plug. Plug builds a board at
 * a free bus position, plugs its PDO, lets the driver add it and starts it in the driver's slot.
 * slots_ holds the board per driver slot, while displaced_ keeps failed boards whose slot a later
 * board took, each still on the bus with its position. Stop removes every card, unloads the
 * driver, drops the PnP manager and reports pool blocks and I/O objects still left; after it, Plug
 * refuses.
 */
#include "host/machine.h"

#include "board/board_text.h"
#include "board/clock/clock_text.h"
#include "board/mixer/mixer_text.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/mm/tagged_pool.h"
#include "driver/platform/io/interface_table.h"
#include "host/card_interface.h"

#include <cstdio>

namespace cvhost {
namespace {

// The bus places card p's window at kWindowRegion + p * kWindowStride, its raw interrupt on line
// kFirstBusLine + p and its kernel interrupt on vector kFirstVector + p, all at one device level.
constexpr ULONGLONG kWindowRegion = 0xF7000000;
constexpr ULONGLONG kWindowStride = 0x10000;
constexpr ULONG kFirstBusLine = 16;
constexpr ULONG kFirstVector = 0x50;
constexpr KIRQL kCardIrql = 10;
// More than the driver's eight, so a ninth card can be offered to it.
constexpr int kBusPositions = 2 * kMaxSlots;

std::string StatusText(NTSTATUS status) { return StatusName(status); }

}  // namespace

Machine::Machine(const MachineOptions& options)
    : options_(options),
      kernel_(options.virtualTime ? cvkernel::Kernel::createVirtual(options.kernel)
                                  : cvkernel::Kernel::createReal(options.kernel)),
      scope_(std::make_unique<cvkernel::KernelScope>(*kernel_)) {
    kernel_->attachRegistry(options.registry);
    pnp_ = std::make_unique<cvkernel::PnpManager>(*kernel_);
}

// Stop runs only if nobody called it, and scope_ is reset only afterwards, so the kernel scope is
// still in place while the cards are removed and the driver unloads.
Machine::~Machine() {
    if (!stopped_) {
        Stop();
    }
    scope_.reset();
}

// Calling Load again after success returns success without loading a second time; without a
// registry or a driver entry nothing is loaded.
NTSTATUS Machine::Load() {
    if (driver_) {
        return STATUS_SUCCESS;
    }
    if (!options_.registry || !options_.driverEntry) {
        return STATUS_INVALID_PARAMETER;
    }
    return pnp_->loadDriver(kServiceName, options_.driverEntry, &driver_);
}

// A position counts as used while any board holds it, whether in slots_ or in displaced_, so a
// failed board still on the bus keeps its window, line and vector. The search returns the lowest
// free position.
std::optional<int> Machine::FreePosition() const {
    for (int position = 0; position < kBusPositions; ++position) {
        bool used = false;
        for (const auto& entry : slots_) {
            used = used || (entry && entry->position == position);
        }
        for (const auto& [slot, entry] : displaced_) {
            used = used || entry->position == position;
        }
        if (!used) {
            return position;
        }
    }
    return std::nullopt;
}

// The driver's rule: the first slot without a card stack. A board whose start failed no longer holds one.
std::optional<int> Machine::FreeSlot() const {
    for (int slot = 0; slot < kMaxSlots; ++slot) {
        // A slot whose board failed to start counts as free, so the next Plug takes it and that
        // board moves to displaced_.
        if (!slots_[slot] || !slots_[slot]->stackPresent) {
            return slot;
        }
    }
    return std::nullopt;
}

// The first card-interface link of the PDO that has a parameters key gives "<key>\State". An empty
// result means ReportedMessage and Status read no report for the board.
std::string Machine::StateKeyOf(PDEVICE_OBJECT pdo) const {
    cvkernel::InterfaceTable& interfaces = kernel_->io().interfaces();
    for (const std::string& link : interfaces.links(kCardInterfaceClass, pdo, true)) {
        std::string path;
        if (NT_SUCCESS(interfaces.parametersKeyPath(link, path))) {
            return path + "\\State";
        }
    }
    return {};
}

// Appends "; <init message>" when the report holds one, else nothing; the status ReadSlotReport
// returns is not checked here.
std::string Machine::ReportedMessage(const std::string& stateKeyPath) const {
    if (stateKeyPath.empty()) {
        return {};
    }
    SlotReport report;
    ReadSlotReport(*options_.registry, stateKeyPath, report);
    return report.initMsg ? "; " + *report.initMsg : std::string();
}

// The PDO is unplugged first; the entry and its board are destroyed afterwards, when the parameter
// goes out of scope.
void Machine::Discard(std::unique_ptr<Entry> entry) {
    if (entry && entry->pdo) {
        pnp_->unplugDevice(entry->pdo);
    }
}

PlugResult Machine::Plug(const cvboard::BoardDescription& description) {
    PlugResult result;
    const std::string name = description.ToString();
    if (stopped_ || !driver_) {
        result.message = name + " not plugged: the driver is not loaded";
        return result;
    }
    // The position is chosen before the board exists, and it counts as used only once the entry
    // lands in slots_ or displaced_.
    const std::optional<int> position = FreePosition();
    if (!position) {
        result.message = name + " not plugged: no free place on the bus";
        return result;
    }
    auto entry = std::make_unique<Entry>();
    entry->position = *position;
    BoardResources resources;
    resources.windowBase = kWindowRegion + static_cast<ULONGLONG>(*position) * kWindowStride;
    resources.busLine = kFirstBusLine + static_cast<ULONG>(*position);
    resources.vector = kFirstVector + static_cast<ULONG>(*position);
    resources.irql = kCardIrql;
    std::string error;
    entry->board = MachineBoard::Create(*kernel_, description, resources, clockBus_, error);
    if (!entry->board) {
        result.message = name + " not plugged: " + error;
        return result;
    }
    result.status = pnp_->plugDevice(entry->board->PdoDescription(), &entry->pdo);
    if (!NT_SUCCESS(result.status)) {
        // Nothing was plugged, so the entry is dropped without Discard.
        entry->pdo = nullptr;
        result.message = name + " not plugged: the bus refused it: " + StatusText(result.status);
        return result;
    }

    // The slot is chosen by the driver's rule before AddDevice runs. The state key is read after
    // AddDevice, so any report the driver wrote there shows in the message. A board added with no
    // slot free is unplugged again.
    const std::optional<int> slot = FreeSlot();
    result.status = pnp_->addDevice(driver_, entry->pdo);
    entry->stateKeyPath = StateKeyOf(entry->pdo);
    if (!NT_SUCCESS(result.status) || !slot) {
        result.message = name + " not added: " +
                         (NT_SUCCESS(result.status) ? std::string("the machine has no slot left for it")
                                                    : "AddDevice answered " + StatusText(result.status)) +
                         ReportedMessage(entry->stateKeyPath);
        Discard(std::move(entry));
        return result;
    }
    // The slot is the driver's now; a failed board listed there stays on the bus with its report.
    if (slots_[*slot]) {
        // The failed board keeps its bus position and its report, listed under the slot it lost.
        displaced_.emplace_back(*slot, std::move(slots_[*slot]));
    }
    entry->stackPresent = true;
    Entry& placed = *(slots_[*slot] = std::move(entry));
    result.slot = slot;

    result.status = pnp_->startDevice(placed.pdo, placed.board->StartResources());
    const std::string where = "slot " + std::to_string(*slot) + ": " + name;
    if (!NT_SUCCESS(result.status)) {
        // The PnP manager has removed the stack whose start failed; the report stays readable.
        placed.stackPresent = false;
        result.message = where + " did not start: " + StatusText(result.status) + ReportedMessage(placed.stateKeyPath);
        return result;
    }
    result.ok = true;
    result.message = where + " started" + ReportedMessage(placed.stateKeyPath);
    return result;
}

// Each answer is appended to `said`, as in "query remove <status>, remove <status>", and ok stays
// true only if every request succeeded. A refused query returns before any remove, with refused
// set. Stop and surprise removal are both followed by remove, and surprise removal sends no query.
Machine::Answers Machine::SendUnplugRequests(PDEVICE_OBJECT pdo, UnplugKind kind, bool queryFirst) {
    Answers answers;
    auto send = [&](const char* what, NTSTATUS status) {
        answers.said += std::string(answers.said.empty() ? "" : ", ") + what + " " + StatusText(status);
        answers.ok = answers.ok && NT_SUCCESS(status);
        return NT_SUCCESS(status);
    };
    switch (kind) {
    case UnplugKind::Remove:
        if (queryFirst && !send("query remove", pnp_->queryRemove(pdo))) {
            answers.refused = true;
            return answers;
        }
        send("remove", pnp_->remove(pdo));
        break;
    case UnplugKind::Stop:
        if (queryFirst && !send("query stop", pnp_->queryStop(pdo))) {
            answers.refused = true;
            return answers;
        }
        send("stop", pnp_->stop(pdo));
        send("remove", pnp_->remove(pdo));
        break;
    case UnplugKind::Surprise:
        send("surprise removal", pnp_->surpriseRemoval(pdo));
        send("remove", pnp_->remove(pdo));
        break;
    }
    return answers;
}

UnplugResult Machine::Unplug(int slot, UnplugKind kind) {
    UnplugResult result;
    if (slot >= 0 && slot < kMaxSlots && !slots_[slot]) {
        // Only a failed board that lost this slot is left there: the most recent one goes.
        for (auto it = displaced_.rbegin(); it != displaced_.rend(); ++it) {
            if (it->first == slot) {
                result.ok = true;
                result.message = "slot " + std::to_string(slot) + ": " +
                                 it->second->board->Board().Description().ToString() +
                                 " unplugged (it had not started)";
                Discard(std::move(it->second));
                // std::next(it).base() is the forward iterator of the same element that the
                // reverse iterator points at.
                displaced_.erase(std::next(it).base());
                return result;
            }
        }
    }
    // This also catches a slot number out of range, which the block above does not look at.
    if (slot < 0 || slot >= kMaxSlots || !slots_[slot]) {
        result.message = "slot " + std::to_string(slot) + " holds no board";
        return result;
    }
    Entry& entry = *slots_[slot];
    const std::string where = "slot " + std::to_string(slot) + ": " + entry.board->Board().Description().ToString();
    if (!entry.stackPresent) {
        Discard(std::move(slots_[slot]));
        result.ok = true;
        result.message = where + " unplugged (it had not started)";
        return result;
    }
    const Answers answers = SendUnplugRequests(entry.pdo, kind, true);
    if (answers.refused) {
        // The driver keeps the card (an open client, say): tell the stack it stays, and change nothing.
        pnp_->sendPnp(entry.pdo, kind == UnplugKind::Stop ? IRP_MN_CANCEL_STOP_DEVICE : IRP_MN_CANCEL_REMOVE_DEVICE);
        result.message = where + " stays: " + answers.said;
        return result;
    }
    // The board is discarded even when remove failed; result.ok carries that failure.
    Discard(std::move(slots_[slot]));
    result.ok = answers.ok;
    result.message = where + " unplugged: " + answers.said;
    return result;
}

StopReport Machine::Stop() {
    StopReport report;
    if (stopped_) {
        report.text = "the machine was already stopped\n";
        return report;
    }
    // Set first, so Plug refuses and the destructor does not repeat the shutdown.
    stopped_ = true;
    for (int slot = 0; slot < kMaxSlots; ++slot) {
        if (!slots_[slot]) {
            continue;
        }
        const std::string where =
            "slot " + std::to_string(slot) + ": " + slots_[slot]->board->Board().Description().ToString();
        if (slots_[slot]->stackPresent) {
            // At shutdown a card is removed even when it would refuse a query.
            const Answers answers = SendUnplugRequests(slots_[slot]->pdo, UnplugKind::Remove, false);
            report.text += where + " removed: " + answers.said + (answers.ok ? "" : " (failed)") + "\n";
        }
        Discard(std::move(slots_[slot]));
    }
    // Displaced boards never had a stack in their slot, so they are only unplugged.
    for (auto& [slot, entry] : displaced_) {
        Discard(std::move(entry));
    }
    displaced_.clear();
    if (driver_) {
        // The driver is unloaded only after every card stack has been removed.
        pnp_->unloadDriver(driver_);
        driver_ = nullptr;
        report.text += "driver unloaded\n";
    }
    // The bus goes too (its driver object with it), so whatever is left is the driver's.
    pnp_.reset();
    const std::size_t blocks = kernel_->pool().outstanding().size();
    const std::vector<std::string> leaks = kernel_->io().leaks();
    // Two tagged blocks and one leaked I/O object, for example, give outstanding 3.
    report.outstanding = blocks + leaks.size();
    report.text += "pool: " + std::to_string(blocks) + " tagged allocation" + (blocks == 1 ? "" : "s") +
                   " outstanding\n" + kernel_->pool().report();
    // The pool report may end without a newline, and the leak lines that follow each need to start
    // on their own line.
    if (!report.text.empty() && report.text.back() != '\n') {
        report.text += "\n";
    }
    for (const std::string& leak : leaks) {
        report.text += "left behind: " + leak + "\n";
    }
    return report;
}

// Each report that cannot be read adds one line to `error`, but the slot is still listed with
// whatever was filled in. Displaced boards follow under the slot they lost, so a slot number can
// appear twice.
std::vector<SlotReport> Machine::Status(std::string& error) {
    std::vector<SlotReport> reports;
    auto add = [&](int slot, const Entry& entry) {
        SlotReport report;
        report.slot = slot;
        report.board = entry.board->Board().Description().ToString();
        if (!entry.stateKeyPath.empty()) {
            const cvreg::Status status = ReadSlotReport(*options_.registry, entry.stateKeyPath, report);
            if (status != cvreg::Status::Ok) {
                error += "slot " + std::to_string(slot) + ": cannot read the report: " + cvreg::statusText(status) +
                         "\n";
            }
        }
        reports.push_back(std::move(report));
    };
    for (int slot = 0; slot < kMaxSlots; ++slot) {
        if (slots_[slot]) {
            add(slot, *slots_[slot]);
        }
    }
    for (const auto& [slot, entry] : displaced_) {
        add(slot, *entry);
    }
    return reports;
}

// Uses the same order as Status, slots first and then displaced boards, but reads nothing from the
// registry.
std::vector<ListedBoard> Machine::Listed() const {
    std::vector<ListedBoard> listed;
    auto add = [&](int slot, const Entry& entry) {
        listed.push_back({slot, entry.board->Board().Description().ToString(), entry.stateKeyPath});
    };
    for (int slot = 0; slot < kMaxSlots; ++slot) {
        if (slots_[slot]) add(slot, *slots_[slot]);
    }
    for (const auto& [slot, entry] : displaced_) add(slot, *entry);
    return listed;
}

std::optional<std::string> Machine::BoardText(int slot, BoardView view, std::string& error) {
    cvboard::Board* board = BoardIn(slot);
    if (!board) {
        error = "slot " + std::to_string(slot) + " holds no board";
        return std::nullopt;
    }
    switch (view) {
    case BoardView::Registers:
        return cvboard::FormatRegisters(*board);
    case BoardView::Chips:
        return cvboard::FormatChips(*board);
    case BoardView::Audio:
        return cvboard::FormatAudio(*board);
    case BoardView::Clock:
        return cvboard::FormatClock(*board);
    case BoardView::Mixer:
        return cvboard::FormatMixer(*board);
    }
    // Reached only for a view value outside the enum.
    error = "unknown board view";
    return std::nullopt;
}

// Null for a slot out of range or empty. Displaced boards cannot be reached this way, but a board
// that never started can.
cvboard::Board* Machine::BoardIn(int slot) {
    return slot >= 0 && slot < kMaxSlots && slots_[slot] ? &slots_[slot]->board->Board() : nullptr;
}

// Like BoardIn; a board whose start failed still gives its PDO.
PDEVICE_OBJECT Machine::PdoIn(int slot) {
    return slot >= 0 && slot < kMaxSlots && slots_[slot] ? slots_[slot]->pdo : nullptr;
}

}  // namespace cvhost
