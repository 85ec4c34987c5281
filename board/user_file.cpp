/*
 * Opens a path the user named without ever blocking on it. O_NONBLOCK covers the open itself, and
 * fstat on the same descriptor then refuses anything but a regular file. Only after that is
 * blocking mode restored and, for writing, the file emptied.
 */
#include "board/user_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cvboard {

int OpenUserFile(const std::filesystem::path& path, UserFileMode mode, std::string& error) {
    const bool write = mode == UserFileMode::Write;
    // O_NONBLOCK: opening a FIFO without a peer would otherwise wait for one.
    const int flags = (write ? O_RDWR | O_CREAT : O_RDONLY) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
        error = std::string(write ? "cannot create " : "cannot read ") + path.string() + ": " + std::strerror(errno);
        return -1;
    }
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        error = "cannot examine " + path.string() + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // The check is made on the open descriptor, not the path, so the file that is tested is the
    // file that is returned.
    if (!S_ISREG(info.st_mode)) {
        error = path.string() + " is not a regular file";
        ::close(fd);
        return -1;
    }
    const int status = ::fcntl(fd, F_GETFL);
    // Every failure after the open closes the descriptor before returning -1.
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 || (write && ::ftruncate(fd, 0) != 0)) {
        error = std::string("cannot prepare ") + path.string() + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace cvboard
