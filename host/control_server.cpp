#include "host/control_server.h"

#include "host/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace cvhost {
namespace {

constexpr int kListenBacklog = 16;

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::unique_ptr<ControlServer> ControlServer::Listen(const std::filesystem::path& socketPath, uid_t allowedUid,
                                                     std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = socketPath.native();
    if (text.size() >= sizeof address.sun_path) {
        error = "socket path " + text + " is too long";
        return nullptr;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = ErrnoText("cannot create a socket");
        return nullptr;
    }
    if (::unlink(text.c_str()) != 0 && errno != ENOENT) {
        error = ErrnoText("cannot remove the stale socket " + text);
        return nullptr;
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = ErrnoText("cannot bind " + text);
        return nullptr;
    }
    // From here on the file is ours: the server's destructor removes it, also on the failures below.
    std::unique_ptr<ControlServer> server(new ControlServer(std::move(fd), socketPath, allowedUid));
    if (::chmod(text.c_str(), S_IRUSR | S_IWUSR) != 0) {
        error = ErrnoText("cannot make " + text + " private");
        return nullptr;
    }
    if (::listen(server->fd_.get(), kListenBacklog) != 0) {
        error = ErrnoText("cannot listen on " + text);
        return nullptr;
    }
    return server;
}

ControlServer::~ControlServer() {
    if (fd_) {
        fd_.reset();
        ::unlink(path_.c_str());
    }
}

bool ControlServer::Serve(const Handler& handler, int stopFd, const Log& log) {
    while (true) {
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int ready = ::poll(fds, stopFd >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno != EINTR) {
                log(ErrnoText("cannot wait for requests"));
                return false;
            }
            continue;
        }
        if (stopFd >= 0 && fds[1].revents != 0) {
            return false;
        }
        if (fds[0].revents == 0) {
            continue;
        }
        UniqueFd connection(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            if (errno != EINTR && errno != ECONNABORTED) {
                log(ErrnoText("cannot accept a connection"));
            }
            continue;
        }
        if (ServeConnection(connection.get(), handler, log)) {
            return true;
        }
    }
}

bool ControlServer::ServeConnection(int fd, const Handler& handler, const Log& log) {
    std::string error;
    auto answer = [&](const Reply& reply) {
        if (!WriteAll(fd, FormatReply(reply), error)) {
            log("cannot answer a request: " + error);
        }
    };
    if (!SetTimeouts(fd, kRequestTimeoutMs, error)) {
        log(error);
        return false;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
        log(ErrnoText("cannot read a peer's credentials; connection refused"));
        return false;
    }
    if (peer.uid != allowedUid_) {
        log("refused a connection of uid " + std::to_string(peer.uid) + " (pid " + std::to_string(peer.pid) + ")");
        answer({ReplyKind::Failed, "access denied: this machine serves only uid " + std::to_string(allowedUid_) +
                                       "\n"});
        return false;
    }
    std::string line;
    if (!ReadLine(fd, kMaxRequestLine, line, error)) {
        log("no request read: " + error);
        answer({ReplyKind::Invalid, "no request read: " + error + "\n"});
        return false;
    }
    ParsedRequest parsed = ParseRequest(line);
    if (!parsed.request) {
        answer({ReplyKind::Invalid, parsed.error + "\n"});
        return false;
    }
    bool stop = false;
    answer(handler(*parsed.request, stop));
    return stop;
}

}  // namespace cvhost
