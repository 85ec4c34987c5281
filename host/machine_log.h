// The machine's log: what a daemon started in the background says on its stdout and stderr. It is kept small by
// a simple rotation: once it passes kMaxMachineLogBytes it becomes "<log>.1" (replacing an older one) and a new
// log starts. Both are opened private to the user and never through a symbolic link.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace cvhost {

constexpr std::size_t kMaxMachineLogBytes = 1024 * 1024;

// Opens the log at `path` for appending, after rotating it when it is full. -1 and `error` on failure (also
// when a symbolic link or another kind of file is in its place).
int OpenMachineLog(const std::filesystem::path& path, std::string& error);

// When this process's stdout and stderr write to the log at `path` and it is full, rotates it and moves them
// to the new log. Anything else (output to a terminal, a log that was replaced) is left alone. False and
// `error` when the rotation failed; the output then stays where it was.
bool RotateMachineLogIfFull(const std::filesystem::path& path, std::string& error);

}  // namespace cvhost
