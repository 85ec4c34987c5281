// The machine daemon `corvelmkd`: hosts one prefix's machine in real time and serves its control socket.
//
//   corvelmkd [--prefix DIR] --boards BOARD[,BOARD...] [--os 5.1|6.1] [--ready-fd N]
//
// Start-up: open the prefix, take its machine lock (a second daemon on the prefix stops here), boot the prefix
// (the volatile keys of the previous run vanish), load the driver, plug the boards one after the other (each
// start finishes before the next board), then listen on "<runtime>/machine.sock" and write "ready" on the
// ready descriptor. A board whose start fails does not stop the machine: its report says why.
// Exit codes: 0 after an orderly stop with nothing left allocated, 1 on any failure (or allocations left), 2 for
// wrong arguments. SIGTERM and SIGINT stop the machine in order, like the stop request.
#pragma once

#include "driver/platform/io/io_objects.h"

#include <functional>
#include <memory>

namespace cvaudio {
class AudioBackend;
}

namespace cvhost {

class Machine;
class StreamService;

// Makes the audio stack's backend once the driver is loaded and the boards are plugged; null for none.
using AudioBackendFactory = std::function<std::shared_ptr<cvaudio::AudioBackend>(Machine& machine)>;

// `streams` answers the stream requests (none: they fail); it must outlive the call. The audio stack serves
// "<runtime>/audio.sock" with the backend `audio` makes (without one it has no devices); it is closed, with
// every pin of its clients, before the boards go.
int RunDaemon(int argc, char** argv, PDRIVER_INITIALIZE driverEntry, StreamService* streams = nullptr,
              const AudioBackendFactory& audio = {});

}  // namespace cvhost
