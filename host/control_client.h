// The client side of the control protocol: one request, one reply.
#pragma once

#include "host/control_protocol.h"
#include "host/unique_fd.h"

#include <filesystem>
#include <string>

namespace cvhost {

// A plug waits for the board's whole start, a stop for every teardown; both take seconds in real time.
constexpr int kDefaultReplyTimeoutMs = 120'000;

struct CallResult {
    enum class Outcome {
        Answered,    // `reply` holds the machine's answer
        NotRunning,  // nobody listens on the socket
        Broken,      // connected, but no well-formed answer; `error` says why
    };
    Outcome outcome = Outcome::Broken;
    Reply reply;
    std::string error;
};

CallResult CallMachine(const std::filesystem::path& socketPath, const Request& request,
                       int replyTimeoutMs = kDefaultReplyTimeoutMs);

// The same, and an answered call hands its connection to `connection`: a request that starts a stream or a
// capture keeps it open for as long as the job should run, since the machine ends the job once it closes.
CallResult CallMachineAndHold(const std::filesystem::path& socketPath, const Request& request, UniqueFd& connection,
                              int replyTimeoutMs = kDefaultReplyTimeoutMs);

}  // namespace cvhost
