// The .reg text form shared by export and import. Internal to the store.
#pragma once

#include "os/registry/registry_types.h"

#include <string>
#include <string_view>

namespace cvreg::detail {

constexpr std::string_view kRegHeader = "Windows Registry Editor Version 5.00";
// Hex data lines are wrapped to this width with a trailing backslash, as regedit does.
constexpr std::size_t kRegLineWidth = 80;
constexpr std::string_view kRegContinuationIndent = "  ";

// `"name"=data` (or `@=data` for the default value), wrapped over several lines when long; no final newline.
std::string formatValueLine(const Value& value);
// Escapes backslashes and double quotes for a quoted .reg string.
std::string escapeRegString(std::string_view text);

}  // namespace cvreg::detail
