/*
 * Runs the soak's machine inside this process. Start opens a scratch registry and writes each
 * card's settings into it. It then builds the machine on that registry, raises its clock thread,
 * loads the driver, plugs the boards and serves the card devices under a runtime folder.
 * Board-world calls go straight to the machine, and its failures come back as text. Stop tears
 * things down in reverse: the device server, then the machine, then the registry the machine
 * points at.
 */
#include "bench/soak/in_process_machine.h"

#include "driver/core/entry/driver_entry.h"
#include "host/device_links.h"
#include "host/streams/card_stats.h"
#include "os/prefix/prefix_location.h"
#include "os/realtime/realtime_thread.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace cvsoak {

// Writes one key per card, card0 to card(boards - 1). The chained || stops at the first failed
// write, leaving earlier cards written. DmaNumBlocks is the ring divided by 16: a ring of 4096
// gives 256. ClockMode is 1 at 192000 and 2 at 96000 or 48000.
bool WriteCardSettings(cvreg::Registry& registry, const SoakOptions& options, std::string& error) {
    for (int card = 0; card < options.boards; ++card) {
        cvreg::Key key;
        const std::string path =
            "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\corvelmk\\parameters\\card" + std::to_string(card);
        if (registry.createKey(path, cvreg::CreateOptions{}, key) != cvreg::Status::Ok ||
            registry.setDword(key, "DmaNumBlocks", options.ring / 16) != cvreg::Status::Ok ||
            registry.setDword(key, "DefaultRate", options.rate) != cvreg::Status::Ok ||
            // The 192 kHz clock mode for rates above the 96 kHz mode's window.
            registry.setDword(key, "ClockMode", options.rate > 164000 ? 1 : 2) != cvreg::Status::Ok ||
            // Every pair on the card's internal clock: the TDM record pairs would otherwise ask for the SyncBus,
            // which no board of the run drives, and be refused while the play pairs hold the internal clock.
            registry.setDword(key, "cnd0_ClockSwitchMode", 0) != cvreg::Status::Ok) {
            error = "cannot write card " + std::to_string(card) + "'s settings";
            return false;
        }
    }
    return true;
}

std::unique_ptr<InProcessMachine> InProcessMachine::Start(const SoakOptions& options, std::string& error) {
    std::unique_ptr<InProcessMachine> self(new InProcessMachine());
    // "<dir>/run", or a folder of its own when socket paths below that would be too long.
    self->runtime_ = cvprefix::runtimeDirFor(options.dir, cvprefix::processEnvironment());
    // create_directories throws std::filesystem::filesystem_error if the folder cannot be made; a
    // folder that already exists is fine.
    std::filesystem::create_directories(self->runtime_);
    self->registry_ = cvreg::Registry::open(options.dir / "registry.db", error, cvreg::Registry::Mode::Scratch);
    if (!self->registry_) {
        error = "registry: " + error;
        return nullptr;
    }
    if (!WriteCardSettings(*self->registry_, options, error)) return nullptr;
    cvhost::MachineOptions machineOptions;
    // The machine holds only a raw pointer, so registry_ must outlive machine_, an order Stop
    // keeps.
    machineOptions.registry = self->registry_.get();
    machineOptions.driverEntry = DriverEntry;
    self->machine_ = std::make_unique<cvhost::Machine>(machineOptions);
    const cvrealtime::Outcome scheduling = self->machine_->Kernel().raiseClockThread(cvrealtime::kMachinePriority);
    // The scheduling outcome is printed either way, and the run goes on even when it was not
    // granted.
    std::cout << "clock thread: " << scheduling.message << "\n";
    // As the machine does: a real-time path whose pages may be swapped out is not one.
    if (scheduling.granted) std::cout << "memory: " << cvrealtime::LockProcessMemory().message << "\n";
    // From here on, an early return still reaches Stop through the destructor, which stops the
    // machine already built.
    if (self->machine_->Load() != STATUS_SUCCESS) {
        error = "the driver did not load";
        return nullptr;
    }
    for (int board = 0; board < options.boards; ++board) {
        const cvhost::PlugResult plugged = self->machine_->Plug(*cvboard::BoardDescription::Parse("4444:09").description);
        if (!plugged.ok) {
            error = plugged.message;
            return nullptr;
        }
    }
    // The callback ignores its text. ServeOnly publishes just the machine's devices. A failure in
    // either step gets the "device server: " prefix.
    self->server_ = cvhost::DeviceServer::Start(self->runtime_, ::getuid(), [](const std::string&) {}, error);
    if (!self->server_ || !self->server_->ServeOnly(cvhost::MachineDevices(*self->machine_), error)) {
        error = "device server: " + error;
        return nullptr;
    }
    return self;
}

InProcessMachine::~InProcessMachine() { (void)Stop(); }

bool InProcessMachine::SetInput(int slot, int pair, const std::string& source, std::string& error) {
    const cvboard::ParsedInputSource parsed = cvboard::InputSourceSpec::Parse(source);
    if (!parsed.source) {
        error = parsed.error;
        return false;
    }
    const cvhost::WorldResult result = machine_->SetInput(slot, pair, *parsed.source);
    if (!result.ok) error = result.message;
    return result.ok;
}

bool InProcessMachine::StartCapture(int slot, int output, double seconds, const std::filesystem::path& path,
                                    std::string& error) {
    const cvhost::WorldResult started = machine_->StartCapture(slot, output, seconds, path.string());
    if (!started.ok) {
        error = started.message;
        return false;
    }
    char* end = nullptr;
    // Only some leading digits are needed: "7" and "7 started" both give id 7, while text without
    // a leading number is refused.
    const unsigned long long id = std::strtoull(started.message.c_str(), &end, 10);
    if (end == started.message.c_str()) {
        error = "the machine answered the capture with \"" + started.message + "\", not its id";
        return false;
    }
    captures_.emplace_back(slot, id);
    return true;
}

bool InProcessMachine::WaitCaptures(std::string& error) {
    for (const auto& [slot, id] : captures_) {
        // A capture ends on the card's clock: real time, no more than a moment after the run's own end.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (true) {
            // CaptureStatusOf fills error itself when it returns nothing. Each capture gets its
            // own 30 s, polled every 20 ms. Failed ends the wait at once with the capture's own
            // error.
            const std::optional<cvboard::CaptureStatus> status = machine_->CaptureStatusOf(slot, id, error);
            if (!status) return false;
            if (status->state == cvboard::CaptureStatus::State::Failed) {
                error = "capture " + status->path.string() + " failed: " + status->error;
                return false;
            }
            if (status->state == cvboard::CaptureStatus::State::Done) break;
            if (std::chrono::steady_clock::now() > giveUp) {
                error = "capture " + status->path.string() + " has not ended 30 s after the run";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The list is cleared only when every capture ended; a failure leaves it as it was.
    captures_.clear();
    return true;
}

// Collection cannot fail here, so error is never set and a value is always returned.
std::optional<cvhost::MachineStats> InProcessMachine::Stats(bool reset, std::string&) {
    cvhost::MachineStats stats;
    cvstream::CollectCardStats(*machine_, reset, stats);
    return stats;
}

std::string InProcessMachine::Stop() {
    // The server goes first so no device client reaches the machine while it stops. A second Stop
    // finds machine_ empty and returns "".
    server_.reset();
    if (!machine_) return "";
    const cvhost::StopReport report = machine_->Stop();
    machine_.reset();
    registry_.reset();
    return report.outstanding == 0 ? "" : "the driver left " + std::to_string(report.outstanding) + " allocations:\n" +
                                               report.text;
}

}  // namespace cvsoak
