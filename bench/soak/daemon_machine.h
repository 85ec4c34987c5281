// The soak's machine as a daemon of its own (corvelmkd) on a fresh prefix, reached only over its sockets: the
// control socket for the board world, the captures and the statistics, the device sockets for the routes, and
// whatever the clients under test use (the audio stack's socket, the low-latency device).
#pragma once

#include "bench/soak/soak_machine.h"
#include "bench/soak/soak_options.h"
#include "host/unique_fd.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace cvsoak {

class DaemonMachine final : public SoakMachine {
public:
    // Makes the prefix `options.dir`/prefix with the run's card settings, starts `daemon` with the boards and
    // waits until it serves; nullptr and `error`.
    static std::unique_ptr<DaemonMachine> Start(const SoakOptions& options, const std::filesystem::path& daemon,
                                                std::string& error);
    ~DaemonMachine() override;

    const std::filesystem::path& Prefix() const { return prefix_; }
    const std::filesystem::path& RuntimeDir() const override { return runtime_; }
    bool SetInput(int slot, int pair, const std::string& source, std::string& error) override;
    bool StartCapture(int slot, int output, double seconds, const std::filesystem::path& path,
                      std::string& error) override;
    bool WaitCaptures(std::string& error) override;
    std::optional<cvhost::MachineStats> Stats(bool reset, std::string& error) override;
    double OwnCpuSeconds(const cvhost::MachineStats& stats) const override;
    std::string Stop() override;

private:
    DaemonMachine() = default;

    std::filesystem::path prefix_, runtime_, log_;
    pid_t pid_ = -1;
    std::uint64_t cpuAtReset_ = 0;
    struct Capture {
        int slot = 0;
        std::uint64_t id = 0;
        cvhost::UniqueFd holder;  // the capture lives as long as this connection
    };
    std::vector<Capture> captures_;
};

}  // namespace cvsoak
