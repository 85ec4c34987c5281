// Files of the prefix's Windows tree through Windows paths, with Windows' rules: a file with the read-only
// attribute cannot be deleted or written, a folder is not deleted as a file, names match without regard to case.
// The read-only attribute is the owner's write permission; hidden and system are accepted and not kept.
#pragma once

#include "os/shell/win32_errors.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cvshell {

constexpr std::uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
constexpr std::uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr std::uint32_t FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr std::uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr std::uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// Each sets the last error on failure.
std::uint32_t GetFileAttributes(std::string_view path);
bool SetFileAttributes(std::string_view path, std::uint32_t attributes);
bool DeleteFile(std::string_view path);

// The names of the entries of `folder` that match `pattern` (* any run, ? one character, without regard to
// case), sorted; what FindFirstFileW and FindNextFileW report one by one. Empty with ERROR_FILE_NOT_FOUND
// when nothing matches, with ERROR_PATH_NOT_FOUND when the folder is missing.
std::vector<std::string> FindFiles(std::string_view folder, std::string_view pattern);
bool wildcardMatch(std::string_view pattern, std::string_view name);

// A whole file as bytes; an ini file's reader and writer. Writing replaces the contents and is refused for a
// read-only file (ERROR_ACCESS_DENIED), never follows a symbolic link, and creates a missing file.
bool ReadWholeFile(std::string_view path, std::string& out);
bool WriteWholeFile(std::string_view path, std::string_view data);

}  // namespace cvshell
