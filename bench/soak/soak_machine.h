// The machine a soak run plays on, whichever process hosts it: its boards' world (inputs, output captures), its
// statistics, the card control devices through which the run sets output routes as a user's mixer would, and
// its orderly stop. The streams path hosts it in the soak's own process; the ALSA and low-latency paths reach
// a machine daemon over its sockets, as their clients would.
#pragma once

#include "host/machine_stats.h"

#include <filesystem>
#include <optional>
#include <string>

namespace cvsoak {

class SoakMachine {
public:
    virtual ~SoakMachine() = default;

    // Where the machine's device and audio sockets lie.
    virtual const std::filesystem::path& RuntimeDir() const = 0;
    // Board input pair `pair` of card `slot` carries `source` ("cable:3").
    virtual bool SetInput(int slot, int pair, const std::string& source, std::string& error) = 0;
    virtual bool StartCapture(int slot, int output, double seconds, const std::filesystem::path& path,
                              std::string& error) = 0;
    // Waits until every capture started has ended; false and `error` for the first that failed.
    virtual bool WaitCaptures(std::string& error) = 0;
    virtual std::optional<cvhost::MachineStats> Stats(bool reset, std::string& error) = 0;
    // The machine's CPU time in seconds when it runs in a process of its own, 0 when in this one (the soak's own
    // CPU time then holds it).
    virtual double OwnCpuSeconds(const cvhost::MachineStats& stats) const = 0;
    // Stops the machine; what went wrong, or "".
    virtual std::string Stop() = 0;
};

// Sets mixer output `parameterOutput`'s "Out_Route" of card `card` to `source` through the card's control device,
// as `corvelmk mixer set` does. False and `error` when the device or the driver refused.
bool SetOutputRoute(const std::filesystem::path& runtimeDir, int card, int parameterOutput, int source,
                    std::string& error);

}  // namespace cvsoak
