/*
 * Turns "C:\" paths into host paths under the prefix's drive_c folder, and gives the fixed Windows
 * and system folder paths. hostPath splits the rest of the path at backslashes and rejects
 * unacceptable parts. It then walks down, taking each part's on-disk spelling from findEntry and
 * requiring every part but the last to be a real folder.
 */
#include "os/shell/windows_paths.h"

#include "os/shell/names.h"
#include "os/shell/system.h"

#include <sys/stat.h>

#include <vector>

namespace cvshell {

namespace {

std::vector<std::string_view> splitParts(std::string_view rest) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Empty parts, from doubled, leading or trailing backslashes, are dropped, so an empty rest
    // yields no parts at all.
    while (start <= rest.size()) {
        const std::size_t end = rest.find('\\', start);
        const std::string_view part = rest.substr(start, end == std::string_view::npos ? end : end - start);
        if (!part.empty()) {
            parts.push_back(part);
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return parts;
}

bool acceptablePart(std::string_view part) {
    // The length 3 keeps the NUL in the set; a plain literal would end before it.
    return part != "." && part != ".." && part.find_first_of(std::string_view("/:\0", 3)) == std::string_view::npos;
}

// The entry of `dir` named `part` without regard to case; `part` itself when there is none.
std::string findEntry(const std::filesystem::path& dir, std::string_view part) {
    struct stat st {};
    // The exact spelling wins whenever it exists, even as a link. Only otherwise are entries
    // compared without case, in directory order, so which of two case variants matches is
    // unspecified.
    if (::lstat((dir / std::string(part)).c_str(), &st) == 0) {
        return std::string(part);
    }
    std::error_code ec;
    // With the error_code overload, a missing or unreadable folder yields no entries instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (sameIgnoringCase(name, part)) {
            return name;
        }
    }
    return std::string(part);
}

}  // namespace

std::string GetWindowsDirectory() {
    if (!systemPrefix()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return {};
    }
    return "C:\\windows";
}

std::string GetSystemDirectory() {
    if (!systemPrefix()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return {};
    }
    return "C:\\windows\\system32";
}

std::string joinWindowsPath(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (!path.empty() && path.back() != '\\') {
        path += '\\';
    }
    while (!name.empty() && name.front() == '\\') {
        name.remove_prefix(1);
    }
    return path + std::string(name);
}

std::optional<std::filesystem::path> hostPath(std::string_view windowsPath, Win32Error& error) {
    cvprefix::Prefix* prefix = systemPrefix();
    if (!prefix) {
        error = ERROR_PATH_NOT_FOUND;
        return std::nullopt;
    }
    // The comparison ignores case, so "c:\" is accepted, while "C:" alone or another drive gives
    // ERROR_BAD_PATHNAME.
    if (windowsPath.size() < 3 || !sameIgnoringCase(windowsPath.substr(0, 3), "C:\\")) {
        error = ERROR_BAD_PATHNAME;
        return std::nullopt;
    }
    const std::vector<std::string_view> parts = splitParts(windowsPath.substr(3));
    std::filesystem::path at = prefix->root() / "drive_c";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!acceptablePart(parts[i])) {
            error = ERROR_BAD_PATHNAME;
            return std::nullopt;
        }
        at /= findEntry(at, parts[i]);
        // The last part is not checked here; callers such as ShellExecute decide whether it must
        // exist.
        if (i + 1 == parts.size()) {
            break;
        }
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            error = ERROR_PATH_NOT_FOUND;
            return std::nullopt;
        }
        if (!S_ISDIR(st.st_mode)) {
            error = S_ISLNK(st.st_mode) ? ERROR_BAD_PATHNAME : ERROR_PATH_NOT_FOUND;
            return std::nullopt;
        }
    }
    error = ERROR_SUCCESS;
    return at;
}

}  // namespace cvshell
