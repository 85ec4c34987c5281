// Win32 error codes the user-mode stand-ins answer with, and each thread's last error (GetLastError).
#pragma once

#include <cstdint>

namespace cvshell {

using Win32Error = std::uint32_t;

// hostPath sets this on success, so ShellExecute can tell a failed lookup from a resolved file
// that lstat could not find.
constexpr Win32Error ERROR_SUCCESS = 0;
constexpr Win32Error ERROR_FILE_NOT_FOUND = 2;
constexpr Win32Error ERROR_PATH_NOT_FOUND = 3;
constexpr Win32Error ERROR_ACCESS_DENIED = 5;
// GetVersionEx answers with this when no system is attached.
constexpr Win32Error ERROR_INVALID_HANDLE = 6;
constexpr Win32Error ERROR_NOT_ENOUGH_MEMORY = 8;
// GetVersionEx's answer when the version value is not "major.minor".
constexpr Win32Error ERROR_INVALID_DATA = 13;
constexpr Win32Error ERROR_GEN_FAILURE = 31;
constexpr Win32Error ERROR_INVALID_PARAMETER = 87;
constexpr Win32Error ERROR_INSUFFICIENT_BUFFER = 122;
constexpr Win32Error ERROR_INVALID_NAME = 123;
// hostPath's answer for a path outside "C:\", a "." or ".." part, a forbidden character, or a
// folder on the way that is a symbolic link.
constexpr Win32Error ERROR_BAD_PATHNAME = 161;
constexpr Win32Error ERROR_MORE_DATA = 234;
constexpr Win32Error ERROR_NO_MORE_ITEMS = 259;
constexpr Win32Error ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr Win32Error ERROR_NOT_ALL_ASSIGNED = 1300;
constexpr Win32Error ERROR_NO_SUCH_PRIVILEGE = 1313;
constexpr Win32Error ERROR_PRIVILEGE_NOT_HELD = 1314;
constexpr Win32Error ERROR_NO_SYSTEM_RESOURCES = 1450;
constexpr Win32Error ERROR_INVALID_USER_BUFFER = 1784;
constexpr Win32Error ERROR_BADKEY = 1010;
constexpr Win32Error ERROR_KEY_DELETED = 1018;
// SetupAPI's own codes (the customer bit and the SetupAPI facility).
constexpr Win32Error ERROR_NO_SUCH_DEVINST = 0xE000020B;
constexpr Win32Error ERROR_NO_CLASSINSTALL_PARAMS = 0xE0000215;
constexpr Win32Error ERROR_INVALID_CLASS_INSTALLER = 0xE000020D;

Win32Error GetLastError();
void SetLastError(Win32Error code);

}  // namespace cvshell
