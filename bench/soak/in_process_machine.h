// The soak's machine in its own process: a real-time kernel with the real driver and the boards, its card
// devices served in a scratch runtime folder (for the output routes), and the board world called directly.
#pragma once

#include "bench/soak/soak_machine.h"
#include "bench/soak/soak_options.h"
#include "host/device_server.h"
#include "host/machine.h"
#include "os/registry/registry.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace cvsoak {

class InProcessMachine final : public SoakMachine {
public:
    // Loads the driver with the run's ring and rate settings and plugs the boards; nullptr and `error`.
    static std::unique_ptr<InProcessMachine> Start(const SoakOptions& options, std::string& error);
    ~InProcessMachine() override;

    cvhost::Machine& Machine() { return *machine_; }

    const std::filesystem::path& RuntimeDir() const override { return runtime_; }
    bool SetInput(int slot, int pair, const std::string& source, std::string& error) override;
    bool StartCapture(int slot, int output, double seconds, const std::filesystem::path& path,
                      std::string& error) override;
    bool WaitCaptures(std::string& error) override;
    std::optional<cvhost::MachineStats> Stats(bool reset, std::string& error) override;
    double OwnCpuSeconds(const cvhost::MachineStats&) const override { return 0; }
    std::string Stop() override;

private:
    InProcessMachine() = default;

    std::filesystem::path runtime_;
    std::unique_ptr<cvreg::Registry> registry_;
    std::unique_ptr<cvhost::Machine> machine_;
    std::unique_ptr<cvhost::DeviceServer> server_;
    std::vector<std::pair<int, std::uint64_t>> captures_;  // slot, id
};

// Writes each card's ring, rate and clock mode for the run into `registry` (cards 0 to boards - 1).
bool WriteCardSettings(cvreg::Registry& registry, const SoakOptions& options, std::string& error);

}  // namespace cvsoak
