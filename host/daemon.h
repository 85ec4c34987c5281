// The machine daemon `corvelmkd`: hosts one prefix's machine in real time and serves its control socket.
//
//   corvelmkd [--prefix DIR] --boards BOARD[,BOARD...] [--ready-fd N]
//
// Start-up: open the prefix, take its machine lock (a second daemon on the prefix stops here), boot the prefix
// (the volatile keys of the previous run vanish), load the driver, plug the boards one after the other (each
// start finishes before the next board), then listen on "<runtime>/machine.sock" and write "ready" on the
// ready descriptor. A board whose start fails does not stop the machine: its report says why.
// Exit codes: 0 after an orderly stop with nothing left allocated, 1 on any failure (or allocations left), 2 for
// wrong arguments. SIGTERM and SIGINT stop the machine in order, like the stop request.
#pragma once

#include "driver/platform/io/io_objects.h"

namespace cvhost {

class StreamService;

// `streams` answers the stream requests (none: they fail); it must outlive the call.
int RunDaemon(int argc, char** argv, PDRIVER_INITIALIZE driverEntry, StreamService* streams = nullptr);

}  // namespace cvhost
