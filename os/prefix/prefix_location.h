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

// The prefix folder: `option` (--prefix) > CORVELMK_PREFIX > $XDG_DATA_HOME/corvelmk/prefix >
// $HOME/.local/share/corvelmk/prefix. Empty variables count as unset, a relative XDG_DATA_HOME is ignored (as
// the XDG rules say), relative prefixes are made absolute. std::nullopt and `error` when no home is known.
std::optional<std::filesystem::path> resolvePrefixPath(const std::optional<std::filesystem::path>& option,
                                                       const EnvLookup& env, std::string& error);

// Longest socket file name the runtime folder is chosen to hold (an AF_UNIX address holds 107 bytes of path).
constexpr std::size_t kMaxSocketNameLength = 40;
constexpr std::size_t kMaxUnixSocketPath = 107;

// The runtime folder of a prefix: "<prefix>/run" when a socket name of kMaxSocketNameLength fits below it;
// otherwise a per-user folder named after a hash of the prefix path, in $XDG_RUNTIME_DIR or else /tmp, so
// every process finds the same folder for the same prefix.
std::filesystem::path runtimeDirFor(const std::filesystem::path& prefix, const EnvLookup& env);

}  // namespace cvprefix
