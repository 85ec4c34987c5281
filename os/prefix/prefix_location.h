// Where a prefix lives, and where its runtime folder for sockets goes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace cvprefix {

// Reads one environment variable; std::nullopt when unset. Tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup processEnvironment();

// Why resolvePrefixPath chose no folder.
enum class PrefixChoiceError {
    None,
    Empty,   // --prefix "" or a CORVELMK_PREFIX that is set but empty: a wrong argument, never "the default"
    NoHome,  // nothing chosen and no home folder known
};

// The prefix folder: `option` (--prefix) > CORVELMK_PREFIX > $XDG_DATA_HOME/corvelmk/prefix >
// $HOME/.local/share/corvelmk/prefix. An empty option or an empty CORVELMK_PREFIX is refused (a script with an
// empty variable must not act on the user's real prefix); other empty variables count as unset, a relative
// XDG_DATA_HOME is ignored (as the XDG rules say), relative prefixes are made absolute. std::nullopt, `error`
// and `why` when no folder is chosen.
std::optional<std::filesystem::path> resolvePrefixPath(const std::optional<std::filesystem::path>& option,
                                                       const EnvLookup& env, std::string& error,
                                                       PrefixChoiceError* why = nullptr);

// Longest socket file name the runtime folder is chosen to hold (an AF_UNIX address holds 107 bytes of path).
constexpr std::size_t kMaxSocketNameLength = 40;
constexpr std::size_t kMaxUnixSocketPath = 107;

// The runtime folder of a prefix: "<prefix>/run" when a socket name of kMaxSocketNameLength fits below it;
// otherwise a per-user folder named after a hash of the prefix path, in $XDG_RUNTIME_DIR or else /tmp, so
// every process finds the same folder for the same prefix.
std::filesystem::path runtimeDirFor(const std::filesystem::path& prefix, const EnvLookup& env);

}  // namespace cvprefix
