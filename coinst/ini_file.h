// Entries removed from one section of an ini file's text, leaving every other byte as it was: any line end
// (CR LF, LF, a lone CR), no line end after the last line, lines of any length.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace cvmkci {

// Removes each "key=value" line of `section` (compared without regard to case) for which `remove(key, value)`
// holds (key and value trimmed). Returns how many lines went.
int removeIniEntries(std::string& text, std::string_view section,
                     const std::function<bool(std::string_view key, std::string_view value)>& remove);

}  // namespace cvmkci
