// The daemon's side of the control protocol: a private AF_UNIX stream socket that serves one request per
// connection. Each connection is served on its own thread, so a client that is slow to send its request, or a
// request that waits, holds up no other client; the handler puts the requests that touch the machine in order
// itself. A connection must bring its whole request within kRequestTimeoutMs of its accept, and at most
// kMaxControlConnections are served at once (a connection beyond is answered "failed" and closed).
//
// Only the machine's own user is served: the socket file is mode 0600 in a private folder, and each peer's
// credentials (SO_PEERCRED) are checked too, so a socket made reachable by mistake still refuses others.
#pragma once

#include "host/control_protocol.h"
#include "host/unique_fd.h"

#include <sys/types.h>

#include <cstddef>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace cvhost {

// A peer that connects must have sent its whole request within this long.
constexpr int kRequestTimeoutMs = 10'000;
// Connections served at the same time, those that hold a job included (see ConnectionTerms).
constexpr std::size_t kMaxControlConnections = 256;

// What the handler decides about the connection of the request it answered.
struct ConnectionTerms {
    // Serve returns once this reply is sent.
    bool stopServing = false;
    // When set, the connection stays open after the reply, and this runs once the peer closes it (or dies): the
    // request started a job that lives as long as its client. It does not run when serving ends first.
    std::function<void()> onHangUp;
};

class ControlServer {
public:
    // Answers one request, on the connection's own thread: calls of the handler may overlap.
    using Handler = std::function<Reply(const Request& request, ConnectionTerms& terms)>;
    // Where a connection's own trouble (a peer refused, a broken request) is told.
    using Log = std::function<void(const std::string& message)>;

    // Binds and listens on `socketPath`, replacing a stale socket file there: the caller must own the prefix's
    // machine (hold its instance lock). Only peers with `allowedUid` are served. nullptr and `error` on
    // failure.
    static std::unique_ptr<ControlServer> Listen(const std::filesystem::path& socketPath, uid_t allowedUid,
                                                 std::string& error);
    // Closes the socket and removes its file.
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Serves until the handler asks to stop (true) or `stopFd` becomes readable (false); -1 = no such fd. Every
    // connection's thread has ended when it returns.
    bool Serve(const Handler& handler, int stopFd, const Log& log);

    const std::filesystem::path& SocketPath() const { return path_; }

private:
    ControlServer(UniqueFd fd, std::filesystem::path path, uid_t allowedUid)
        : fd_(std::move(fd)), path_(std::move(path)), allowedUid_(allowedUid) {}

    // Serves one accepted connection until its request is answered (and, for a job, until the peer hangs up or
    // `quitFd` becomes readable); true when the handler asked to stop.
    bool ServeConnection(int fd, int quitFd, const Handler& handler, const Log& log);

    UniqueFd fd_;
    std::filesystem::path path_;
    uid_t allowedUid_;
};

}  // namespace cvhost
