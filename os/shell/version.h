// GetVersionExW: the Windows version the prefix plays, from the registry value the system keeps it in
// (HKLM\Software\Microsoft\Windows NT\CurrentVersion "CurrentVersion", "major.minor"; seeded "6.1", Windows 7).
#pragma once

#include <cstdint>

namespace cvshell {

constexpr std::uint32_t VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr std::uint32_t VER_PLATFORM_WIN32_NT = 2;

struct OsVersionInfo {
    std::uint32_t majorVersion = 0;
    std::uint32_t minorVersion = 0;
    std::uint32_t platformId = 0;
};

// False with the last error set when no system is attached or the value is missing or not "major.minor".
bool GetVersionEx(OsVersionInfo& out);

}  // namespace cvshell
