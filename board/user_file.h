// Files a user names (an input's WAV file, a capture's, a stream's): opened without ever waiting, so a FIFO, a
// device or a socket path cannot hold the machine, and taken only when they are regular files.
#pragma once

#include <filesystem>
#include <string>

namespace cvboard {

enum class UserFileMode { Read, Write };

// A descriptor of the regular file at `path` (close-on-exec, blocking again once it is known to be regular); -1
// and `error` for anything else. Write creates the file (mode 0644 less the umask) and empties an existing one,
// but only after it has been found to be a regular file: a refused path is left as it was.
int OpenUserFile(const std::filesystem::path& path, UserFileMode mode, std::string& error);

}  // namespace cvboard
