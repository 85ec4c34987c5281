// Blocking stream I/O on the control socket with every length bounded: a peer can neither make us read without
// end nor hold us forever (the caller sets a receive timeout on the socket).
#pragma once

#include "host/unique_fd.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace cvhost {

// Writes all of `data`; false and `error` on failure (a peer that went away is EPIPE, not SIGPIPE).
bool WriteAll(int fd, std::string_view data, std::string& error);

// Reads up to and without the next '\n'. False and `error` on end of stream, an error, a timeout, or a line
// longer than `limit` bytes including its '\n'.
bool ReadLine(int fd, std::size_t limit, std::string& line, std::string& error);

// Reads exactly `length` bytes.
bool ReadExact(int fd, std::size_t length, std::string& out, std::string& error);

// Sends and receives give up after this long (0 = wait for ever).
bool SetTimeouts(int fd, int milliseconds, std::string& error);

// A stream socket connected to the AF_UNIX `path`; empty with `error` (and the errno in `errorNumber`) on
// failure.
UniqueFd ConnectUnix(const std::filesystem::path& path, std::string& error, int* errorNumber = nullptr);

}  // namespace cvhost
