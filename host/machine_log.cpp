/*
 * Opens the machine log for appending and rotates it once it reaches kMaxMachineLogBytes.
 * OpenMachineLog refuses symbolic links and non-regular files, and rotates a full log to
 * "<path>.1" before creating a fresh one. RotateMachineLogIfFull works on a daemon whose stdout
 * and stderr already write to the log: it rotates only when stderr is still the file at that name,
 * then moves both streams onto the new log.
 */
#include "host/machine_log.h"

#include "host/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cvhost {
namespace {

// O_NOFOLLOW makes open fail with ELOOP on a final symbolic link, which OpenError reports as such;
// O_APPEND keeps every write at the current end.
constexpr int kLogFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;

std::string OpenError(const std::filesystem::path& path) {
    return "cannot open the machine log " + path.string() + ": " +
           (errno == ELOOP ? std::string("it is a symbolic link") : std::strerror(errno));
}

std::filesystem::path RotatedPath(const std::filesystem::path& path) {
    return path.string() + ".1";
}

// rename() replaces "<log>.1" itself, whatever it is (a link there is replaced, not followed).
bool Rotate(const std::filesystem::path& path, std::string& error) {
    if (::rename(path.c_str(), RotatedPath(path).c_str()) != 0) {
        error = "cannot rotate the machine log " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

int OpenMachineLog(const std::filesystem::path& path, std::string& error) {
    // Held in UniqueFd so every early return closes it; only the final release hands it to the
    // caller.
    UniqueFd fd(::open(path.c_str(), kLogFlags | O_CREAT, 0600));
    if (!fd) {
        error = OpenError(path);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "cannot use the machine log " + path.string() + ": not a regular file";
        return -1;
    }
    // A log of exactly 1048576 bytes already counts as full.
    if (static_cast<std::uint64_t>(st.st_size) >= kMaxMachineLogBytes) {
        if (!Rotate(path, error)) {
            return -1;
        }
        // Assigning closes the descriptor of the file just renamed to "<log>.1"; O_EXCL fails
        // rather than adopt a file that appeared at the name since.
        fd = UniqueFd(::open(path.c_str(), kLogFlags | O_CREAT | O_EXCL, 0600));
        if (!fd) {
            error = OpenError(path);
            return -1;
        }
    }
    return fd.release();
}

bool RotateMachineLogIfFull(const std::filesystem::path& path, std::string& error) {
    struct stat out {}, named {};
    if (::fstat(STDERR_FILENO, &out) != 0 || !S_ISREG(out.st_mode) ||
        static_cast<std::uint64_t>(out.st_size) < kMaxMachineLogBytes) {
        return true;
    }
    // lstat compares the name itself, so a link placed there never matches the stderr file.
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != out.st_dev || named.st_ino != out.st_ino) {
        return true;  // our output is not that log (any more)
    }
    if (!Rotate(path, error)) {
        return false;
    }
    // O_EXCL: whatever appeared at the name since the rename is not taken over.
    UniqueFd fd(::open(path.c_str(), kLogFlags | O_CREAT | O_EXCL, 0600));
    if (!fd) {
        error = OpenError(path);
        return false;
    }
    // Buffered stdout text goes out before the descriptor is swapped, so it lands in the old log.
    std::fflush(stdout);
    if (::dup2(fd.get(), STDOUT_FILENO) < 0 || ::dup2(fd.get(), STDERR_FILENO) < 0) {
        error = std::string("cannot move the output to the new machine log: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace cvhost
