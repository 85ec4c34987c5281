/*
 * Implements the Windows file calls over the host file system. Each Windows path becomes a host
 * path through hostPath, the entry is examined with lstat so a final symbolic link is seen as
 * itself, and POSIX errors are mapped to Win32 codes left in the thread's last error. The
 * read-only attribute is the owner's write bit, so attribute queries, attribute changes, deletion
 * and writing all read or change S_IWUSR. FindFiles lists a folder and filters the names with
 * wildcardMatch. ReadWholeFile and WriteWholeFile move a whole file and retry a call that EINTR
 * interrupts.
 */
#include "os/shell/files.h"

#include "os/shell/names.h"
#include "os/shell/windows_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <optional>

namespace cvshell {

namespace {

// Maps errno from the POSIX calls below to the nearest Win32 error; anything unlisted becomes
// ERROR_GEN_FAILURE. ELOOP counts as access denied, so opening a symbolic link with O_NOFOLLOW is
// reported as a refusal.
Win32Error fromErrno(int error) {
    switch (error) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ELOOP:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// The host file, or nullopt with the last error set.
std::optional<std::filesystem::path> resolve(std::string_view path) {
    // hostPath reports why a path is refused through `error`; it is copied to the last error only
    // on failure, so success leaves the previous value.
    Win32Error error = ERROR_SUCCESS;
    std::optional<std::filesystem::path> host = hostPath(path, error);
    if (!host) {
        SetLastError(error);
    }
    return host;
}

bool failWith(Win32Error error) {
    SetLastError(error);
    return false;
}

// The host file of an existing entry and what lstat says of it; nullopt with the last error set.
std::optional<std::filesystem::path> resolveExisting(std::string_view path, struct stat& st) {
    std::optional<std::filesystem::path> host = resolve(path);
    // lstat rather than stat: a symbolic link is described itself, which lets callers refuse to
    // act through it.
    if (host && ::lstat(host->c_str(), &st) != 0) {
        SetLastError(fromErrno(errno));
        return std::nullopt;
    }
    return host;
}

}  // namespace

std::uint32_t GetFileAttributes(std::string_view path) {
    struct stat st {};
    if (!resolveExisting(path, st)) {
        return INVALID_FILE_ATTRIBUTES;
    }
    // Every entry that is not a folder carries the archive attribute; for example mode 0400 gives
    // ARCHIVE|READONLY, 0x21.
    std::uint32_t attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if ((st.st_mode & S_IWUSR) == 0) {
        attributes |= FILE_ATTRIBUTE_READONLY;
    }
    return attributes;
}

bool SetFileAttributes(std::string_view path, std::uint32_t attributes) {
    struct stat st {};
    std::optional<std::filesystem::path> host = resolveExisting(path, st);
    if (!host) {
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        return failWith(ERROR_ACCESS_DENIED);  // never change what a link points at
    }
    // Keeps all permission bits and changes only the owner's write bit; hidden, system and every
    // other attribute bit have no effect. For example 0444 with FILE_ATTRIBUTE_NORMAL becomes
    // 0644.
    mode_t mode = st.st_mode & 07777;
    mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~S_IWUSR) : (mode | S_IWUSR);
    if (::chmod(host->c_str(), mode) != 0) {
        return failWith(fromErrno(errno));
    }
    return true;
}

bool DeleteFile(std::string_view path) {
    struct stat st {};
    std::optional<std::filesystem::path> host = resolveExisting(path, st);
    if (!host) {
        return false;
    }
    // A folder is never deleted here, and a regular file without the owner's write bit is
    // read-only; a link is removed itself whatever its mode bits.
    if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0)) {
        return failWith(ERROR_ACCESS_DENIED);
    }
    if (::unlink(host->c_str()) != 0) {
        return failWith(fromErrno(errno));
    }
    return true;
}

bool wildcardMatch(std::string_view pattern, std::string_view name) {
    // Greedy match with one back-tracking point per star: linear in practice, no recursion.
    std::size_t p = 0, n = 0, starAt = std::string_view::npos, resumeAt = 0;
    auto same = [](char a, char b) { return foldedAscii(a) == foldedAscii(b); };
    while (n < name.size()) {
        // '?' consumes exactly one name character, so it never matches an empty rest; other
        // characters compare with ASCII letters folded.
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && same(pattern[p], name[n])))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starAt = p++;
            resumeAt = n;
        } else if (starAt != std::string_view::npos) {
            p = starAt + 1;
            n = ++resumeAt;
        } else {
            return false;
        }
    }
    // The name is used up; only trailing stars may remain, each matching an empty run, which is
    // why * matches an empty name.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

std::vector<std::string> FindFiles(std::string_view folder, std::string_view pattern) {
    std::vector<std::string> names;
    // A refused or missing path leaves hostPath's error and an empty list.
    std::optional<std::filesystem::path> host = resolve(folder);
    if (!host) {
        return names;
    }
    struct stat st {};
    // A missing folder and any non-folder, a link to a folder included, both report
    // ERROR_PATH_NOT_FOUND.
    if (::lstat(host->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return names;
    }
    std::error_code ec;
    // A failure to open the listing is held in ec instead of thrown, giving no entries.
    for (const auto& entry : std::filesystem::directory_iterator(*host, ec)) {
        const std::string name = entry.path().filename().string();
        if (wildcardMatch(pattern, name)) {
            names.push_back(name);
        }
    }
    // Sorted byte by byte, so uppercase letters come before lowercase: Zeta.txt sorts before
    // alpha.txt.
    std::sort(names.begin(), names.end());
    // The success code is set explicitly so an error left by an earlier call does not remain when
    // something matched.
    SetLastError(names.empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS);
    return names;
}

bool ReadWholeFile(std::string_view path, std::string& out) {
    std::optional<std::filesystem::path> host = resolve(path);
    if (!host) {
        return false;
    }
    // O_NOFOLLOW refuses a final symbolic link, reported as access denied; O_NONBLOCK keeps
    // opening a FIFO from blocking before fstat can reject it.
    const int fd = ::open(host->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return failWith(fromErrno(errno));
    }
    struct stat st {};
    // Only regular files are read; folders, devices and FIFOs are refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return failWith(ERROR_ACCESS_DENIED);
    }
    // out is cleared only once the file is open and regular, so a failed open leaves the caller's
    // string as it was; a later read error leaves it partly filled.
    out.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return failWith(fromErrno(error));
        }
        if (n == 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

bool WriteWholeFile(std::string_view path, std::string_view data) {
    std::optional<std::filesystem::path> host = resolve(path);
    if (!host) {
        return false;
    }
    struct stat st {};
    // An existing entry must be a regular file with the owner's write bit; a missing one passes on
    // to be created. Because lstat is used, a link fails here.
    if (::lstat(host->c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) == 0)) {
        return failWith(ERROR_ACCESS_DENIED);
    }
    // O_NOFOLLOW also refuses a link that appears between the check and the open; a new file gets
    // mode 0600, so it is not read-only.
    const int fd = ::open(host->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return failWith(fromErrno(errno));
    }
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes ends the loop as a failure, so the loop cannot spin forever.
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            return failWith(fromErrno(error));
        }
        done += static_cast<std::size_t>(n);
    }
    // close can report a deferred write error, so its result decides success.
    if (::close(fd) != 0) {
        return failWith(fromErrno(errno));
    }
    return true;
}

}  // namespace cvshell
