// The clients a soak run plays and records with, one kind per path: the machine's stream clients in this
// process, the ALSA plugin, or the low-latency client library. Each plays numbered frames on every play pair
// given, and checks the frame numbers its record pairs bring back as they arrive.
#pragma once

#include "bench/soak/numbered_frames.h"
#include "bench/soak/soak_options.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cvsoak {

struct PairRef {
    int card = 0;
    std::string name;       // "Corvel MK 1-2"
    NumberStretch numbers;  // play: the numbers it plays; record: those of the play pair it hears
};

// What the clients themselves saw go wrong, besides what the frames show.
struct ClientReport {
    std::uint64_t faults = 0;  // xruns, missed switches, streams that failed: each makes the run fail
    std::string text;          // lines for the run's report
};

class SoakClients {
public:
    virtual ~SoakClients() = default;
    // Opens every pair (the records may wait until StartRecording) and starts playing numbered frames, enough
    // for `seconds` and some to spare.
    virtual bool Start(const std::vector<PairRef>& plays, const std::vector<PairRef>& records, double seconds,
                       std::string& error) = 0;
    // From now on the record pairs record, and `seconds` of each are checked.
    virtual bool StartRecording(std::string& error) = 0;
    // Stops and closes everything.
    virtual void Stop() = 0;
    // After Stop: per record pair, in the order given, what its frames showed.
    virtual std::vector<FrameCheck> RecordChecks() const = 0;
    virtual ClientReport Report() const = 0;
};

class InProcessMachine;
class DaemonMachine;

std::unique_ptr<SoakClients> MakeStreamClients(InProcessMachine& machine, const SoakOptions& options);
std::unique_ptr<SoakClients> MakeAsioClients(DaemonMachine& machine, const SoakOptions& options);
// Null when the ALSA plugin is not built.
std::unique_ptr<SoakClients> MakeAlsaClients(DaemonMachine& machine, const SoakOptions& options);

}  // namespace cvsoak
