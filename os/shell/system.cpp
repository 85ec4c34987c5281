/*
 * Keeps one process-wide record, guarded by one mutex, of the attached prefix, the clock, a sleep
 * hook and the program folder, and writes the prefix's log files on top of it. Each accessor
 * locks, reads or writes one field, and unlocks. Sleep runs the hook before moving a virtual clock
 * or sleeping in real time. Log lines go to "<root>/log/<name>.log", in a folder that must be a
 * real directory.
 */
#include "os/shell/system.h"

#include "os/clock/real_clock.h"
#include "os/clock/virtual_clock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

namespace cvshell {

namespace {

struct SystemState {
    std::mutex mutex;
    std::unique_ptr<cvprefix::Prefix> prefix;
    cvclock::Clock* clock = nullptr;
    std::function<void(std::uint32_t)> sleepHook;
    std::filesystem::path programFolder;
};

// A function-local static, so it is built once, on first use, even when several threads reach it
// together.
SystemState& state() {
    static SystemState s;
    return s;
}

cvclock::RealClock& realClock() {
    static cvclock::RealClock clock;
    return clock;
}

std::filesystem::path folderOfRunningProgram() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path();
}

// The log folder is one of the prefix's own: a real folder, never a link to somewhere else.
bool ensureLogFolder(const std::filesystem::path& dir) {
    // An existing entry is accepted only if lstat then sees a directory. A symbolic link named log
    // passes mkdir's EEXIST but fails here.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool attachSystem(const std::filesystem::path& root, std::string& error) {
    // The prefix is opened outside the lock; on failure the current system stays attached.
    std::unique_ptr<cvprefix::Prefix> prefix = cvprefix::Prefix::open(root, error);
    if (!prefix) {
        return false;
    }
    std::lock_guard lock(state().mutex);
    state().prefix = std::move(prefix);
    return true;
}

void detachSystem() {
    std::lock_guard lock(state().mutex);
    state().prefix.reset();
}

cvprefix::Prefix* systemPrefix() {
    std::lock_guard lock(state().mutex);
    return state().prefix.get();
}

void setClock(cvclock::Clock* clock) {
    std::lock_guard lock(state().mutex);
    state().clock = clock;
}

cvclock::Clock& systemClock() {
    std::lock_guard lock(state().mutex);
    return state().clock ? *state().clock : realClock();
}

void setSleepHook(std::function<void(std::uint32_t)> hook) {
    std::lock_guard lock(state().mutex);
    state().sleepHook = std::move(hook);
}

void Sleep(std::uint32_t milliseconds) {
    std::function<void(std::uint32_t)> hook;
    {
        std::lock_guard lock(state().mutex);
        // The hook is copied under the lock and called outside it, so it may call setSleepHook or
        // other locking functions without deadlocking on the non-recursive mutex.
        hook = state().sleepHook;
    }
    if (hook) {
        hook(milliseconds);
    }
    cvclock::Clock& clock = systemClock();
    if (auto* virtualClock = dynamic_cast<cvclock::VirtualClock*>(&clock)) {
        // The cast comes before the multiplication so the product is formed in Nanos: 1000 ms
        // gives 1000 * kMillisecond, as the test expects.
        virtualClock->advanceBy(static_cast<cvclock::Nanos>(milliseconds) * cvclock::kMillisecond);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void setProgramFolder(const std::filesystem::path& folder) {
    std::lock_guard lock(state().mutex);
    state().programFolder = folder;
}

std::filesystem::path programFolder() {
    std::lock_guard lock(state().mutex);
    // An empty folder, which is also what setProgramFolder({}) stores, falls back to the running
    // program's folder, looked up again on every call.
    return state().programFolder.empty() ? folderOfRunningProgram() : state().programFolder;
}

std::filesystem::path logFile(std::string_view name) {
    cvprefix::Prefix* prefix = systemPrefix();
    if (!prefix) {
        return {};
    }
    return prefix->root() / "log" / (std::string(name) + ".log");
}

bool appendLog(std::string_view name, std::string_view line) {
    const std::filesystem::path file = logFile(name);
    if (file.empty() || !ensureLogFolder(file.parent_path())) {
        return false;
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    std::string text(line);
    text += '\n';
    // One write per line: lines of several processes appending to one log never interleave.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

}  // namespace cvshell
