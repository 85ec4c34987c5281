// Ctrl-C (SIGINT) and SIGTERM while a command follows a job it started in the machine (a stream, a capture):
// they only raise a flag, so that the command can cancel the job instead of leaving it running in the machine,
// then end as interrupted. The handlers that were there before come back when the watch ends.
#pragma once

#include <signal.h>

namespace cvtools {

// The exit code of a command ended by a signal, as a shell reports one: 128 + the signal's number.
constexpr int ExitCodeForSignal(int signal) { return 128 + signal; }

class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // The signal that arrived since the watch began (SIGINT or SIGTERM), or 0.
    int signal() const;

private:
    struct sigaction previousInterrupt_ {};
    struct sigaction previousTerminate_ {};
};

}  // namespace cvtools
