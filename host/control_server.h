// The daemon's side of the control protocol: a private AF_UNIX stream socket that serves one request per
// connection, one connection at a time, so requests reach the machine in order, like PnP events on the PnP
// manager's one thread.
//
// Only the machine's own user is served: the socket file is mode 0600 in a private folder, and each peer's
// credentials (SO_PEERCRED) are checked too, so a socket made reachable by mistake still refuses others.
#pragma once

#include "host/control_protocol.h"
#include "host/unique_fd.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace cvhost {

// A peer that connects must send its request within this long.
constexpr int kRequestTimeoutMs = 10'000;

class ControlServer {
public:
    // Answers one request. Setting `stopServing` ends Serve once the reply is sent.
    using Handler = std::function<Reply(const Request& request, bool& stopServing)>;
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

    // Serves until the handler asks to stop (true) or `stopFd` becomes readable (false); -1 = no such fd.
    bool Serve(const Handler& handler, int stopFd, const Log& log);

    const std::filesystem::path& SocketPath() const { return path_; }

private:
    ControlServer(UniqueFd fd, std::filesystem::path path, uid_t allowedUid)
        : fd_(std::move(fd)), path_(std::move(path)), allowedUid_(allowedUid) {}

    // Serves one accepted connection; true when the handler asked to stop.
    bool ServeConnection(int fd, const Handler& handler, const Log& log);

    UniqueFd fd_;
    std::filesystem::path path_;
    uid_t allowedUid_;
};

}  // namespace cvhost
