/*
 * Keeps one process per lock file by holding a non-blocking exclusive flock on the open file and
 * writing that process's pid into it. Acquire opens or creates the file, takes the lock, then
 * truncates it and writes "<pid>\n". The destructor empties the file, and the lock goes when fd_
 * closes the descriptor. ReadPid and WaitUntilFree work from the path alone, so another process
 * can name the holder in a message, or poll until the holder's descriptor is gone.
 */
#include "host/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

namespace cvhost {
namespace {

// Room for any pid's digits and its newline; ReadPid reads no more than this.
constexpr std::size_t kMaxPidText = 32;
// How long WaitUntilFree sleeps between two tries of the shared lock.
constexpr std::chrono::milliseconds kFreePollInterval{10};

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::Acquire(const std::filesystem::path& path, std::string& error) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        error = "cannot open " + path.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    // LOCK_NB makes a second machine fail at once with EWOULDBLOCK instead of blocking until the
    // first one ends.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            // The pid is read again by path; if the holder has not written one yet, the message
            // simply leaves it out.
            std::optional<pid_t> pid = ReadPid(path);
            error = "the machine of this prefix is already running" +
                    (pid ? " (pid " + std::to_string(*pid) + ")" : std::string());
        } else {
            error = "cannot lock " + path.string() + ": " + std::strerror(errno);
        }
        return nullptr;
    }
    const std::string text = std::to_string(::getpid()) + "\n";
    // Truncating first keeps a shorter pid clean: writing "42\n" over "12345\n" without it would
    // leave "42\n45\n".
    if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), text.data(), text.size(), 0) !=
                                             static_cast<ssize_t>(text.size())) {
        error = "cannot write " + path.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(fd)));
}

InstanceLock::~InstanceLock() {
    // Emptied, not unlinked: a process opening the file right now would lock an inode nobody else finds. A
    // failure leaves only a stale pid for messages; the lock itself goes with the descriptor.
    [[maybe_unused]] const int ignored = ::ftruncate(fd_.get(), 0);
}

std::optional<pid_t> InstanceLock::ReadPid(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        return std::nullopt;
    }
    char buffer[kMaxPidText];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) {
        return std::nullopt;
    }
    pid_t pid = 0;
    const auto [end, parseError] = std::from_chars(buffer, buffer + n, pid);
    // Accepts a positive decimal that fills the bytes read or stops at a newline: "123\n" gives
    // 123, while "0\n", "12x" and "abc" give nullopt.
    if (parseError != std::errc() || pid <= 0 || end == buffer || (end != buffer + n && *end != '\n')) {
        return std::nullopt;
    }
    return pid;
}

bool InstanceLock::WaitUntilFree(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        // A missing file means no machine has held the lock; any other open failure counts as not
        // free.
        return errno == ENOENT;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A shared lock succeeds only once no exclusive holder is left. The one taken here goes with
    // fd on return, so it never blocks a later Acquire.
    while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
        // EINTR is retried like contention; any other error ends the wait as not free.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // The holder is a process that is ending; nothing to wait on but time.
        std::this_thread::sleep_for(kFreePollInterval);
    }
    return true;
}

}  // namespace cvhost
