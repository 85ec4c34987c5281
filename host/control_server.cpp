/*
 * Runs the daemon's end of the control protocol. Listen binds a private AF_UNIX socket, Serve
 * accepts connections and gives each one its own thread, and ServeConnection checks the peer's
 * uid, reads one request line by a deadline, answers it through the handler and, for a job, waits
 * for the peer to hang up. Two eventfds tie the threads together: quit, written once Serve leaves
 * its loop, wakes every connection's thread, and stopAsked lets a thread whose handler asked to
 * stop wake the accept loop. Serve joins every thread before it returns, so the handler and log it
 * passes by reference are never used after it ends.
 */
#include "host/control_server.h"

#include "host/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <system_error>
#include <thread>

namespace cvhost {
namespace {

constexpr int kListenBacklog = 16;

// Reads errno when called, so it must come straight after the failing call, before anything else
// can change errno.
std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::unique_ptr<ControlServer> ControlServer::Listen(const std::filesystem::path& socketPath, uid_t allowedUid,
                                                     std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = socketPath.native();
    // sun_path must hold the path and its NUL, so a path exactly as long as sun_path is already
    // too long.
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
    // A socket file left by an earlier run would make bind fail; ENOENT only means there is none
    // to remove.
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
    // The mode is set after bind, so for a moment the file has the default mode; the SO_PEERCRED
    // check in ServeConnection still refuses other uids.
    if (::chmod(text.c_str(), S_IRUSR | S_IWUSR) != 0) {
        error = ErrnoText("cannot make " + text + " private");
        return nullptr;
    }
    // The descriptor now lives in the server, so listen goes through server->fd_.
    if (::listen(server->fd_.get(), kListenBacklog) != 0) {
        error = ErrnoText("cannot listen on " + text);
        return nullptr;
    }
    return server;
}

// Only a server that still holds its socket removes the file.
ControlServer::~ControlServer() {
    if (fd_) {
        fd_.reset();
        ::unlink(path_.c_str());
    }
}

// Each worker's thread sets its finished flag as its last step, and reap joins only flagged
// threads, so reaping never blocks the accept loop.
bool ControlServer::Serve(const Handler& handler, int stopFd, const Log& log) {
    // Wakes the connections' threads when serving ends; they poll it beside their peer.
    UniqueFd quit(::eventfd(0, EFD_CLOEXEC));
    // Tells this thread that a handler asked to stop.
    UniqueFd stopAsked(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Without both events no thread could be woken or no stop learned, so serving is given up
    // before anything is accepted.
    if (!quit || !stopAsked) {
        log(ErrnoText("cannot make the server's events"));
        return false;
    }
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::list<Worker> workers;
    auto reap = [&] {
        for (auto it = workers.begin(); it != workers.end();) {
            if (it->finished->load()) {
                it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
    };
    // Set by connection threads and read only after all of them are joined; it becomes Serve's
    // result.
    std::atomic<bool> stopRequested{false};
    bool stopped = false;
    while (!stopped) {
        // With stopFd at -1 poll watches only the first two entries.
        pollfd fds[3] = {{fd_.get(), POLLIN, 0}, {stopAsked.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int ready = ::poll(fds, stopFd >= 0 ? 3 : 2, -1);
        if (ready < 0) {
            if (errno != EINTR) {
                log(ErrnoText("cannot wait for requests"));
                break;
            }
            continue;
        }
        // Stops are checked before accepting, so a connection pending when the stop comes is not
        // served.
        if (fds[1].revents != 0 || (stopFd >= 0 && fds[2].revents != 0)) break;
        if (fds[0].revents == 0) continue;
        UniqueFd connection(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            // ECONNABORTED means the peer left before it was accepted, which is not worth a log
            // line.
            if (errno != EINTR && errno != ECONNABORTED) {
                log(ErrnoText("cannot accept a connection"));
            }
            continue;
        }
        // Reaping first keeps finished threads from counting toward the limit; with 256 still
        // running, the next connection gets a "failed" reply and is closed when `connection` goes
        // out of scope.
        reap();
        if (workers.size() >= kMaxControlConnections) {
            // A fresh connection's send buffer is empty: this short answer does not wait.
            std::string error;
            const std::string busy = "the machine serves " + std::to_string(kMaxControlConnections) +
                                     " connections already; try again once some have ended\n";
            if (!WriteAll(connection.get(), FormatReply({ReplyKind::Failed, busy}), error)) {
                log("cannot refuse a connection: " + error);
            }
            log("refused a connection: " + std::to_string(workers.size()) + " are being served");
            continue;
        }
        auto finished = std::make_shared<std::atomic<bool>>(false);
        const int quitFd = quit.get();
        const int stopFdOfThread = stopAsked.get();
        try {
            workers.push_back({std::thread([this, fd = connection.release(), quitFd, stopFdOfThread, finished,
                                            &handler, &log, &stopRequested] {
                                   UniqueFd own(fd);
                                   // True only when the handler set stopServing; stopRequested is
                                   // set before stopAsked is written, so the loop sees the flag
                                   // once it wakes.
                                   if (ServeConnection(own.get(), quitFd, handler, log)) {
                                       stopRequested = true;
                                       const std::uint64_t one = 1;
                                       if (::write(stopFdOfThread, &one, sizeof one) != sizeof one) {
                                           log(ErrnoText("cannot tell the server to stop"));
                                       }
                                   }
                                   *finished = true;
                               }),
                               finished});
        } catch (const std::system_error& e) {
            log(std::string("cannot start a connection's thread: ") + e.what());
        }
    }
    const std::uint64_t one = 1;
    // One write wakes every thread: no thread reads quit, so the eventfd stays readable for each
    // poll.
    if (::write(quit.get(), &one, sizeof one) != sizeof one) log(ErrnoText("cannot end the connections"));
    // Threads waiting for a hang-up return once quit is readable, so these joins end.
    for (Worker& worker : workers) worker.thread.join();
    return stopRequested.load();
}

namespace {

// Reads the request line; all of it must be there by `deadline`. False and `error` otherwise.
bool ReadRequestLine(int fd, int quitFd, std::chrono::steady_clock::time_point deadline, std::string& line,
                     std::string& error) {
    line.clear();
    char chunk[512];
    while (true) {
        // Time left is worked out again on each pass, so partial reads and interrupted polls never
        // stretch the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = "the request did not come in time";
            return false;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {quitFd, POLLIN, 0}};
        // The +1 makes up for the truncation to milliseconds: with 1.7 ms left, left is 1 and poll
        // waits 2 ms, so it does not wake early and spin.
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            error = ErrnoText("cannot wait for the request");
            return false;
        }
        if (fds[1].revents != 0) {
            error = "the machine is stopping";
            return false;
        }
        // A timeout goes back to the top, where the deadline check reports it.
        if (ready == 0 || fds[0].revents == 0) continue;
        // Only the request line comes on a connection, so nothing after its '\n' is lost by reading ahead.
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0) {
            error = kConnectionClosedEarly;
            return false;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            error = ErrnoText("cannot read");
            return false;
        }
        const std::string_view got(chunk, static_cast<std::size_t>(n));
        const std::size_t end = got.find('\n');
        // Without a '\n' the whole chunk is kept; bytes after a '\n' are dropped.
        line.append(got.substr(0, end));
        // The +1 counts the '\n': a 16383-byte line passes and a 16384-byte one fails. It is
        // checked on every chunk, so a long line without '\n' fails before it is all read.
        if (line.size() + 1 > kMaxRequestLine) {
            error = "line longer than " + std::to_string(kMaxRequestLine) + " bytes";
            return false;
        }
        if (end != std::string_view::npos) return true;
    }
}

// Waits until the peer closes the connection (true) or serving ends (false); whatever it sends is dropped.
bool AwaitHangUp(int fd, int quitFd) {
    // Has no deadline: it waits for as long as the job's client keeps the connection.
    char chunk[256];
    while (true) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {quitFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return true;  // nothing left to watch the peer with: treat it as gone
        }
        if (fds[1].revents != 0) return false;
        if (fds[0].revents == 0) continue;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0) return true;
        // Data the peer sends is read and dropped; only a close or a hard error counts as hanging
        // up.
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return true;
    }
}

}  // namespace

bool ControlServer::ServeConnection(int fd, int quitFd, const Handler& handler, const Log& log) {
    // Measured from the start of serving, just after the accept, so the header's limit counts from
    // there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
    std::string error;
    auto answer = [&](const Reply& reply) {
        if (!WriteAll(fd, FormatReply(reply), error)) {
            log("cannot answer a request: " + error);
            return false;
        }
        return true;
    };
    // The send timeout keeps a peer that reads no answer from holding its thread for ever.
    if (!SetTimeouts(fd, kRequestTimeoutMs, error)) {
        log(error);
        return false;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    // A short length would leave peer partly unset, so that is refused as well.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) {
        log(ErrnoText("cannot read a peer's credentials; connection refused"));
        return false;
    }
    // The uid is checked before any read, so a foreign peer's request is never parsed; its refusal
    // is sent but its result is ignored.
    if (peer.uid != allowedUid_) {
        log("refused a connection of uid " + std::to_string(peer.uid) + " (pid " + std::to_string(peer.pid) + ")");
        answer({ReplyKind::Failed, "access denied: this machine serves only uid " + std::to_string(allowedUid_) +
                                       "\n"});
        return false;
    }
    std::string line;
    if (!ReadRequestLine(fd, quitFd, deadline, line, error)) {
        log("no request read: " + error);
        answer({ReplyKind::Invalid, "no request read: " + error + "\n"});
        return false;
    }
    ParsedRequest parsed = ParseRequest(line);
    if (!parsed.request) {
        answer({ReplyKind::Invalid, parsed.error + "\n"});
        return false;
    }
    ConnectionTerms terms;
    // The handler may run on several connection threads at once.
    const bool answered = answer(handler(*parsed.request, terms));
    // A reply that could not be sent means the peer is taken as gone and onHangUp runs at once.
    // Otherwise it runs only when AwaitHangUp sees the peer close, and not when quit ends serving
    // first.
    if (terms.onHangUp && (!answered || AwaitHangUp(fd, quitFd))) terms.onHangUp();
    // stopServing is honoured even when the reply could not be sent.
    return terms.stopServing;
}

}  // namespace cvhost
