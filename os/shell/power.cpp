/*
 * Emulates token privileges and shut-down requests for the prefix. AdjustTokenPrivilege toggles a
 * process-wide flag for the shutdown privilege, and ExitWindowsEx checks it and stores the
 * requested flags as a mark in the prefix's registry store. pendingRestart reads that mark back,
 * and performRestart boots the prefix and clears it. Each step is logged to the system log with
 * the process id. The privilege must be enabled before a shut-down, reboot or power-off request
 * succeeds.
 */
#include "os/shell/power.h"

#include "os/shell/names.h"
#include "os/shell/system.h"
#include "os/shell/win32_errors.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace cvshell {

namespace {

// Kept in the registry store beside the keys, never exported: the request lives until the next boot.
constexpr const char* kRestartMark = "system.restart-requested";

// One flag for the whole process, not per thread; it starts off, so ExitWindowsEx refuses a
// shut-down until it is enabled.
std::atomic<bool> shutdownPrivilege{false};

std::string describe(std::uint32_t flags) {
    // Reboot wins over power off, which wins over shut down; for example
    // EWX_SHUTDOWN|EWX_REBOOT|EWX_FORCE (0x7) is described as "reboot, forced".
    std::string text = (flags & EWX_REBOOT) ? "reboot" : (flags & EWX_POWEROFF) ? "power off"
                       : (flags & EWX_SHUTDOWN)                                  ? "shut down"
                                                                                 : "log off";
    if (flags & EWX_FORCE) {
        text += ", forced";
    }
    return text;
}

}  // namespace

bool AdjustTokenPrivilege(std::string_view name, bool enable) {
    // The name compares without regard to case, so seshutdownprivilege is accepted too.
    if (!sameIgnoringCase(name, SE_SHUTDOWN_NAME)) {
        SetLastError(ERROR_NO_SUCH_PRIVILEGE);
        return false;
    }
    shutdownPrivilege = enable;
    appendLog("system", "process " + std::to_string(::getpid()) + (enable ? " enabled " : " disabled ") +
                            std::string(SE_SHUTDOWN_NAME));
    SetLastError(ERROR_SUCCESS);
    return true;
}

bool privilegeEnabled(std::string_view name) {
    return sameIgnoringCase(name, SE_SHUTDOWN_NAME) && shutdownPrivilege;
}

bool ExitWindowsEx(std::uint32_t flags, std::uint32_t reason) {
    cvprefix::Prefix* prefix = systemPrefix();
    if (!prefix) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // EWX_LOGOFF (0) or EWX_FORCE alone needs no privilege and is only logged.
    const bool shutsDown = (flags & (EWX_SHUTDOWN | EWX_REBOOT | EWX_POWEROFF)) != 0;
    if (shutsDown && !shutdownPrivilege) {
        appendLog("system", "process " + std::to_string(::getpid()) + " asked to " + describe(flags) +
                                " without the shutdown privilege: refused");
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return false;
    }
    // The flags themselves are stored, nonzero for any shut-down, so pendingRestart can tell a
    // request from none.
    if (shutsDown &&
        prefix->registry().setMark(kRestartMark, static_cast<std::int64_t>(flags)) != cvreg::Status::Ok) {
        SetLastError(ERROR_GEN_FAILURE);
        return false;
    }
    char reasonText[16];
    std::snprintf(reasonText, sizeof reasonText, "0x%08X", reason);
    appendLog("system", "process " + std::to_string(::getpid()) + " asked to " + describe(flags) + " (reason " +
                            reasonText + ")");
    return true;
}

std::optional<std::uint32_t> pendingRestart() {
    cvprefix::Prefix* prefix = systemPrefix();
    std::optional<std::int64_t> mark;
    // A missing mark and a zero mark both mean no request; zero is what performRestart writes to
    // clear it.
    if (!prefix || prefix->registry().getMark(kRestartMark, mark) != cvreg::Status::Ok || !mark || *mark == 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*mark);
}

bool performRestart(std::uint64_t& newBoot) {
    cvprefix::Prefix* prefix = systemPrefix();
    if (!prefix) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // The mark is cleared only after the boot succeeds, so a failed boot leaves the request
    // pending.
    if (prefix->boot(&newBoot) != cvreg::Status::Ok || prefix->registry().setMark(kRestartMark, 0) != cvreg::Status::Ok) {
        SetLastError(ERROR_GEN_FAILURE);
        return false;
    }
    appendLog("system", "boot " + std::to_string(newBoot) + " began");
    return true;
}

}  // namespace cvshell
