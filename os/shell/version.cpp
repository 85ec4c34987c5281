/*
 * Reads the version string from the attached prefix's registry and splits it at its first dot into
 * two unsigned numbers. It sets a distinct last error for each way it can fail.
 */
#include "os/shell/version.h"

#include "os/shell/system.h"
#include "os/shell/win32_errors.h"

#include <charconv>
#include <string>

namespace cvshell {

namespace {

constexpr const char* kVersionKey = "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion";

// The whole text must be digits that fit in uint32_t: "1.2" stops early and "99999999999" is out
// of range.
bool parseNumber(std::string_view text, std::uint32_t& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

bool GetVersionEx(OsVersionInfo& out) {
    cvprefix::Prefix* prefix = systemPrefix();
    if (!prefix) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    cvreg::Registry& registry = prefix->registry();
    cvreg::Key key;
    std::string text;
    if (registry.openKey(kVersionKey, key) != cvreg::Status::Ok ||
        registry.getString(key, "CurrentVersion", text) != cvreg::Status::Ok) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    const std::size_t dot = text.find('.');
    OsVersionInfo info;
    if (dot == std::string::npos || !parseNumber(std::string_view(text).substr(0, dot), info.majorVersion) ||
        !parseNumber(std::string_view(text).substr(dot + 1), info.minorVersion)) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    info.platformId = VER_PLATFORM_WIN32_NT;
    // out is written only on success; on failure it keeps what it held.
    out = info;
    return true;
}

}  // namespace cvshell
