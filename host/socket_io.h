// Blocking stream I/O on the control socket with every length bounded: a peer can neither make us read without
// end nor hold us forever (the caller sets a receive timeout on the socket).
#pragma once

#include "host/unique_fd.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cvhost {

// Writes all of `data`; false and `error` on failure (a peer that went away is EPIPE, not SIGPIPE).
bool WriteAll(int fd, std::string_view data, std::string& error);

// Reads up to and without the next '\n'. False and `error` on end of stream, an error, a timeout, or a line
// longer than `limit` bytes including its '\n'.
// The error text of a read that met the end of the connection: the peer closed it.
inline constexpr const char* kConnectionClosedEarly = "connection closed early";

bool ReadLine(int fd, std::size_t limit, std::string& line, std::string& error);

// Reads exactly `length` bytes.
bool ReadExact(int fd, std::size_t length, std::string& out, std::string& error);

// Sends all of `data` with `fd` attached to its first byte (SCM_RIGHTS); `fd` stays the caller's. The peer
// receives the descriptor with the bytes of this send (see ReceiveWithFds).
bool SendWithFd(int socket, std::span<const std::uint8_t> data, int fd, std::string& error);

// One receive of up to `capacity` bytes into `out`, with the descriptors that came along, which the caller
// then owns (received close-on-exec). Returns the byte count, 0 at the end of the stream, -1 on an error
// (errno kept; descriptors cut off for want of room are closed by the system and count as an error, EMSGSIZE).
ssize_t ReceiveWithFds(int socket, std::uint8_t* out, std::size_t capacity, std::vector<UniqueFd>& fds);

// Sends and receives give up after this long (0 = wait for ever).
bool SetTimeouts(int fd, int milliseconds, std::string& error);

// A stream socket connected to the AF_UNIX `path`; empty with `error` (and the errno in `errorNumber`) on
// failure.
UniqueFd ConnectUnix(const std::filesystem::path& path, std::string& error, int* errorNumber = nullptr);

// A listening AF_UNIX stream socket (non-blocking, close-on-exec) at `path`, private to the user from its first
// moment (mode 0600); a stale socket file there is replaced. Empty with `error` on failure, leaving no file.
UniqueFd ListenPrivate(const std::filesystem::path& path, std::string& error);

}  // namespace cvhost
