// What a machine with a real driver adds to its control protocol: streams through the cards' channel pairs.
// The daemon knows only this interface, so it runs with any driver; the service behind it lives with the
// stream clients (host/streams).
#pragma once

#include "host/control_protocol.h"

namespace cvhost {

class Machine;

class StreamService {
public:
    virtual ~StreamService() = default;
    // Answers a stream request on the daemon's one request thread.
    virtual Reply Answer(Machine& machine, const StreamRequest& request) = 0;
    // Stops and closes every running stream: the machine is about to stop, or a board to go without asking.
    virtual void CloseAll() = 0;
};

}  // namespace cvhost
