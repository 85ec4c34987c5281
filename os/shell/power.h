// The process token's privileges and restart requests. A restart is not performed here: ExitWindowsEx records
// the request in the prefix (and its system log); `corvelmk prefix reboot` performs it (performRestart).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace cvshell {

constexpr std::uint32_t EWX_LOGOFF = 0x0;
constexpr std::uint32_t EWX_SHUTDOWN = 0x1;
constexpr std::uint32_t EWX_REBOOT = 0x2;
constexpr std::uint32_t EWX_FORCE = 0x4;
constexpr std::uint32_t EWX_POWEROFF = 0x8;

constexpr const char* SE_SHUTDOWN_NAME = "SeShutdownPrivilege";

// Enables or disables a privilege of this process's token (AdjustTokenPrivileges on the token
// OpenProcessToken gives). Only the shutdown privilege is known (ERROR_NO_SUCH_PRIVILEGE for others).
bool AdjustTokenPrivilege(std::string_view name, bool enable);
bool privilegeEnabled(std::string_view name);

// Asks for a shut-down or restart: needs the shutdown privilege enabled (else ERROR_PRIVILEGE_NOT_HELD).
bool ExitWindowsEx(std::uint32_t flags, std::uint32_t reason);

// The flags of the restart asked for since the prefix's last boot, if any.
std::optional<std::uint32_t> pendingRestart();

// Restarts the attached system: the next boot begins (volatile keys gone) and the request is cleared.
bool performRestart(std::uint64_t& newBoot);

}  // namespace cvshell
