/*
 * Chooses where a prefix folder lives and where its socket folder goes, reading the environment
 * only through an EnvLookup. resolvePrefixPath walks its sources in order and fills error and why
 * when it refuses. runtimeDirFor keeps the socket folder inside the prefix unless socket paths
 * would exceed the AF_UNIX limit. In that case it names an outside folder after the user id and a
 * hash of the prefix path.
 */
#include "os/prefix/prefix_location.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace cvprefix {

namespace {

// A variable set to the empty string counts as unset.
std::optional<std::string> nonEmpty(const EnvLookup& env, const char* name) {
    std::optional<std::string> value = env(name);
    if (value && value->empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> homeFolder(const EnvLookup& env) {
    if (std::optional<std::string> home = nonEmpty(env, "HOME")) {
        return home;
    }
    // sysconf can return -1 when there is no limit, in which case a 16384-byte buffer is used.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // Success needs a zero result, a found entry and a non-empty home folder; anything else gives
    // nullopt.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return std::string(found->pw_dir);
    }
    return std::nullopt;
}

// FNV-1a: a stable hash, the same in every process and build (std::hash promises neither).
std::uint64_t stableHash(const std::string& text) {
    std::uint64_t h = 1469598103934665603ull;
    // Bytes are taken as unsigned char, so those above 127 are not sign-extended and hash the same
    // on every platform.
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

EnvLookup processEnvironment() {
    // getenv runs on each lookup, not once when the lookup is created.
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
}

std::optional<std::filesystem::path> resolvePrefixPath(const std::optional<std::filesystem::path>& option,
                                                       const EnvLookup& env, std::string& error,
                                                       PrefixChoiceError* why) {
    auto refuse = [&](PrefixChoiceError kind, std::string text) -> std::optional<std::filesystem::path> {
        error = std::move(text);
        if (why) {
            *why = kind;
        }
        return std::nullopt;
    };
    if (why) {
        *why = PrefixChoiceError::None;
    }
    if (option) {
        if (option->empty()) {
            return refuse(PrefixChoiceError::Empty, "the prefix folder given with --prefix is empty");
        }
        return std::filesystem::absolute(*option).lexically_normal();
    }
    if (std::optional<std::string> chosen = env("CORVELMK_PREFIX")) {
        if (chosen->empty()) {
            return refuse(PrefixChoiceError::Empty,
                          "CORVELMK_PREFIX is set but empty; unset it to use the default prefix");
        }
        // lexically_normal tidies dot segments but keeps a trailing slash, so "/env/p/" stays
        // "/env/p/".
        return std::filesystem::absolute(*chosen).lexically_normal();
    }
    if (std::optional<std::string> data = nonEmpty(env, "XDG_DATA_HOME");
        data && std::filesystem::path(*data).is_absolute()) {
        return (std::filesystem::path(*data) / "corvelmk" / "prefix").lexically_normal();
    }
    if (std::optional<std::string> home = homeFolder(env)) {
        return (std::filesystem::path(*home) / ".local" / "share" / "corvelmk" / "prefix").lexically_normal();
    }
    return refuse(PrefixChoiceError::NoHome, "no prefix folder: HOME is not set; use --prefix DIR or set CORVELMK_PREFIX");
}

std::filesystem::path runtimeDirFor(const std::filesystem::path& prefix, const EnvLookup& env) {
    std::filesystem::path inside = prefix / "run";
    // The folder, a slash and a 40-byte socket name must fit in 107 bytes. For example,
    // "/home/u/p/run" gives 13 + 1 + 40 = 54, which fits.
    auto fits = [](const std::filesystem::path& dir) {
        return dir.string().size() + 1 + kMaxSocketNameLength <= kMaxUnixSocketPath;
    };
    if (fits(inside)) {
        return inside;
    }
    char name[64];
    // For uid 1000 the name is "corvelmk-1000-" plus 16 hex digits, 30 characters. The longest uid
    // gives 36 characters, well within the 64-byte buffer.
    std::snprintf(name, sizeof name, "corvelmk-%u-%016llx", static_cast<unsigned>(getuid()),
                  static_cast<unsigned long long>(stableHash(prefix.string())));
    if (std::optional<std::string> runtime = nonEmpty(env, "XDG_RUNTIME_DIR");
        runtime && std::filesystem::path(*runtime).is_absolute() && fits(std::filesystem::path(*runtime) / name)) {
        return std::filesystem::path(*runtime) / name;
    }
    // /tmp is used without the fit check: "/tmp/" plus a 36-character name, then 1 + 40, comes to
    // 82, under 107.
    return std::filesystem::path("/tmp") / name;
}

}  // namespace cvprefix
