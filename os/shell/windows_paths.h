// The prefix's Windows tree as Windows paths: "C:\windows" is "<prefix>/drive_c/windows". Names compare without
// regard to case, as on Windows.
#pragma once

#include "os/shell/win32_errors.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cvshell {

// "C:\windows" and "C:\windows\system32" (no trailing backslash), as GetWindowsDirectoryW and
// GetSystemDirectoryW give them; empty with ERROR_PATH_NOT_FOUND as last error when no system is attached.
std::string GetWindowsDirectory();
std::string GetSystemDirectory();

// The host file a Windows path of the prefix names: "C:\" followed by names separated by backslashes (a doubled
// backslash counts as one, as on Windows). Each existing part is found without regard to case; a missing last
// part keeps its spelling. A part that is "." or "..", holds '/', ':' or NUL, or an existing folder on the way
// that is a symbolic link is refused (ERROR_BAD_PATHNAME), so no path leads out of the prefix; a missing folder
// on the way is ERROR_PATH_NOT_FOUND.
std::optional<std::filesystem::path> hostPath(std::string_view windowsPath, Win32Error& error);

// `folder` and `name` joined with exactly one backslash.
std::string joinWindowsPath(std::string_view folder, std::string_view name);

}  // namespace cvshell
