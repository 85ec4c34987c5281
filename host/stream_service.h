// What a machine with a real driver adds to its control protocol: streams through the cards' channel pairs.
// The daemon knows only this interface, so it runs with any driver; the service behind it lives with the
// stream clients (host/streams).
#pragma once

#include "host/control_protocol.h"
#include "host/machine_stats.h"

#include <cstdint>
#include <string>

namespace cvhost {

class Machine;

class StreamService {
public:
    virtual ~StreamService() = default;
    // Answers a stream request; the daemon makes the calls one at a time, with the machine's.
    virtual Reply Answer(Machine& machine, const StreamRequest& request) = 0;
    // Stops and closes every running stream: the machine is about to stop.
    virtual void CloseAll() = 0;
    // Stops and closes the streams of card `card` only, which fail with `why` (a board about to go without
    // asking takes its pairs along); their status stays to be asked for.
    virtual void CloseCard(int card, const std::string& why) = 0;
    // Stops stream `id` when it is still running: its client went away. False when there was nothing to stop.
    virtual bool Abandon(std::uint64_t id, const std::string& why) = 0;
    // Adds the cards' and pairs' counters to `stats`, then clears them when `reset`. A driver that keeps none
    // adds nothing.
    virtual void CollectStats(Machine& machine, bool reset, MachineStats& stats) {
        (void)machine;
        (void)reset;
        (void)stats;
    }
};

}  // namespace cvhost
