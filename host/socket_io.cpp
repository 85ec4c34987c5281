#include "host/socket_io.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace cvhost {
namespace {

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Reads one byte at a time so nothing past the line is taken from the socket: the body that follows a header
// is read separately and exactly.
bool ReadByte(int fd, char& c, std::string& error) {
    while (true) {
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n == 1) {
            return true;
        }
        if (n == 0) {
            error = "connection closed early";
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
        if (line.size() + 1 >= limit) {
            error = "line longer than " + std::to_string(limit) + " bytes";
            return false;
        }
        line.push_back(c);
    }
}

bool ReadExact(int fd, std::size_t length, std::string& out, std::string& error) {
    out.assign(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::recv(fd, out.data() + done, length - done, 0);
        if (n == 0) {
            error = "connection closed early";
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

bool SetTimeouts(int fd, int milliseconds, std::string& error) {
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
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
    if (text.size() >= sizeof address.sun_path) {
        return failed(ENAMETOOLONG, "socket path " + text + " is too long");
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return failed(errno, ErrnoText("cannot create a socket"));
    }
    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EINTR) {
            continue;
        }
        return failed(errno, "cannot connect to " + text + ": " + std::strerror(errno));
    }
    return fd;
}

}  // namespace cvhost
