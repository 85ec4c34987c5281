/*
 * Provides POSIX stream I/O for the control socket, client and listening AF_UNIX sockets, and
 * descriptor passing with SCM_RIGHTS. Each read and write retries on EINTR and turns EAGAIN into a
 * timeout message; those timeouts come from SetTimeouts, since the sockets block. Sends use
 * MSG_NOSIGNAL, so a peer that went away yields EPIPE rather than a signal. ReadLine stops right
 * after the newline, which leaves the socket at the first byte of a body that ReadExact can then
 * take by length.
 */
#include "host/socket_io.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cvhost {
namespace {

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Reads one byte at a time so nothing past the line is taken from the socket: the body that follows a header
// is read separately and exactly.
bool ReadByte(int fd, char& c, std::string& error) {
    while (true) {
        // On a blocking socket with a receive timeout, recv fails with EAGAIN or EWOULDBLOCK once
        // the timeout has passed; the message below tells that apart from other failures.
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n == 1) {
            return true;
        }
        if (n == 0) {
            error = kConnectionClosedEarly;
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        error = (errno == EAGAIN || errno == EWOULDBLOCK) ? "no answer in time" : ErrnoText("cannot read");
        return false;
    }
}

}  // namespace

bool WriteAll(int fd, std::string_view data, std::string& error) {
    while (!data.empty()) {
        // send may accept only part of the data; the loop drops what went out and sends the rest.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = (errno == EAGAIN || errno == EWOULDBLOCK) ? "peer does not read" : ErrnoText("cannot write");
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool ReadLine(int fd, std::size_t limit, std::string& line, std::string& error) {
    line.clear();
    char c = 0;
    while (true) {
        if (!ReadByte(fd, c, error)) {
            return false;
        }
        if (c == '\n') {
            return true;
        }
        // The limit counts the newline. With limit 4, "abc\n" is accepted, but "abcd\n" fails when
        // the 'd' arrives. With limit 0 or 1, only an empty line passes.
        if (line.size() + 1 >= limit) {
            error = "line longer than " + std::to_string(limit) + " bytes";
            return false;
        }
        // Bytes are kept as they arrive, so a '\r' before the newline stays in the line.
        line.push_back(c);
    }
}

bool ReadExact(int fd, std::size_t length, std::string& out, std::string& error) {
    // The buffer is sized first and filled in place. A length of 0 returns at once with an empty
    // string, and on failure `out` holds the bytes read so far followed by zeros.
    out.assign(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::recv(fd, out.data() + done, length - done, 0);
        if (n == 0) {
            error = kConnectionClosedEarly;
            return false;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = (errno == EAGAIN || errno == EWOULDBLOCK) ? "no answer in time" : ErrnoText("cannot read");
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool SendWithFd(int socket, std::span<const std::uint8_t> data, int fd, std::string& error) {
    bool attached = false;
    while (!data.empty()) {
        // iovec takes a non-const pointer, though sendmsg only reads through it.
        iovec part{const_cast<std::uint8_t*>(data.data()), data.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        // The buffer is aligned for cmsghdr and has room for one descriptor; it is zeroed so no
        // stray bytes go out as control data.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        // The descriptor rides only on the first sendmsg that succeeds. An EINTR retry still
        // carries it, because `attached` is not yet set; after a partial send, the rest goes
        // without it, so the peer receives it exactly once.
        if (!attached) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
        }
        const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = (errno == EAGAIN || errno == EWOULDBLOCK) ? "peer does not read" : ErrnoText("cannot write");
            return false;
        }
        attached = true;
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

ssize_t ReceiveWithFds(int socket, std::uint8_t* out, std::size_t capacity, std::vector<UniqueFd>& fds) {
    constexpr std::size_t kMaxFds = 4;
    iovec part{out, capacity};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // There is room for four descriptors. A sender attaching more makes the kernel cut the control
    // data and set MSG_CTRUNC.
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxFds * sizeof(int))];
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = 0;
    do {
        // MSG_CMSG_CLOEXEC marks the received descriptors close-on-exec as they arrive.
        n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return n;
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        // The payload length after the header gives the count: a cmsg_len of CMSG_LEN(8) holds two
        // descriptors.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            // Descriptors are handed to `fds` before the truncation check, so the caller owns
            // those that did arrive even when the call reports EMSGSIZE.
            fds.emplace_back(fd);
        }
    }
    if ((message.msg_flags & MSG_CTRUNC) != 0) {
        errno = EMSGSIZE;
        return -1;
    }
    return n;
}

bool SetTimeouts(int fd, int milliseconds, std::string& error) {
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    // 1500 milliseconds becomes 1 second and 500000 microseconds; 0 gives a zero timeval, which
    // disables the timeout.
    tv.tv_usec = (milliseconds % 1000) * 1000;
    // If the second call fails, the receive timeout set by the first one stays in place.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        error = ErrnoText("cannot set socket timeouts");
        return false;
    }
    return true;
}

UniqueFd ConnectUnix(const std::filesystem::path& path, std::string& error, int* errorNumber) {
    auto failed = [&](int number, std::string message) {
        error = std::move(message);
        if (errorNumber) {
            *errorNumber = number;
        }
        return UniqueFd();
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // sun_path must hold the path and its terminator, so a path exactly as long as sun_path is
    // refused.
    if (text.size() >= sizeof address.sun_path) {
        return failed(ENAMETOOLONG, "socket path " + text + " is too long");
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return failed(errno, ErrnoText("cannot create a socket"));
    }
    // connect is retried on EINTR; any other errno ends the attempt, and that errno is reported in
    // `errorNumber`.
    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EINTR) {
            continue;
        }
        return failed(errno, "cannot connect to " + text + ": " + std::strerror(errno));
    }
    return fd;
}

namespace {
constexpr int kListenBacklog = 16;
}  // namespace

UniqueFd ListenPrivate(const std::filesystem::path& path, std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof address.sun_path) {
        error = "socket path " + text + " is too long";
        return {};
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    // The listener is non-blocking, so accept on it returns at once when no client is waiting.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        error = ErrnoText("cannot create a socket");
        return {};
    }
    // Whatever file sits at the path is removed first, because bind fails on an existing name; a
    // missing file is fine.
    if (::unlink(text.c_str()) != 0 && errno != ENOENT) {
        error = ErrnoText("cannot remove the stale socket " + text);
        return {};
    }
    // Private from the first moment: the file is created without any permission for group and others.
    const mode_t previous = ::umask(S_IRWXG | S_IRWXO | S_IXUSR);
    const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(previous);
    if (bound != 0) {
        error = ErrnoText("cannot bind " + text);
        return {};
    }
    // chmod sets 0600 explicitly after bind. On a failure of chmod or listen, the file is removed
    // so none is left behind.
    if (::chmod(text.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd.get(), kListenBacklog) != 0) {
        error = ErrnoText("cannot listen on " + text);
        ::unlink(text.c_str());
        return {};
    }
    return fd;
}

}  // namespace cvhost
