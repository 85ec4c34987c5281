// One machine per prefix: the daemon holds an exclusive lock on "<prefix>/machine.lock" and on
// "<runtime>/machine.pid", each naming its pid.
// The lock goes with the process, so a machine that died leaves nothing that blocks the next one.
#pragma once

#include "host/unique_fd.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace cvhost {

class InstanceLock {
public:
    // Takes the lock and writes our pid. nullptr and `error` when another process holds it ("already running
    // (pid N)") or the file cannot be used.
    static std::unique_ptr<InstanceLock> Acquire(const std::filesystem::path& path, std::string& error);
    // Empties the file and lets the lock go.
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // The pid written by the process that holds (or last held) the lock at `path`, if one is there.
    static std::optional<pid_t> ReadPid(const std::filesystem::path& path);

    // Waits until no process holds the lock at `path` (a missing file counts as free); false after `timeout`.
    static bool WaitUntilFree(const std::filesystem::path& path, std::chrono::milliseconds timeout);

private:
    explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace cvhost
