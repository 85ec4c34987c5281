// The files a running machine keeps in its prefix's runtime folder.
#pragma once

#include <filesystem>

namespace cvhost {

// The control socket (AF_UNIX stream, mode 0600).
inline std::filesystem::path MachineSocketPath(const std::filesystem::path& runtimeDir) {
    return runtimeDir / "machine.sock";
}
// Held locked by the running daemon and holding its pid: one machine per prefix.
inline std::filesystem::path MachinePidPath(const std::filesystem::path& runtimeDir) {
    return runtimeDir / "machine.pid";
}
// Where a daemon started in the background writes what it has to say.
inline std::filesystem::path MachineLogPath(const std::filesystem::path& runtimeDir) {
    return runtimeDir / "machine.log";
}

}  // namespace cvhost
