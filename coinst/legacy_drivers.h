// Duplicate legacy driver entries (Drivers32, Userinstallable.drivers): of several values of one device type
// ("wave", "midi", "mixer", "aux") naming the same driver file, the first in name order survives.
#pragma once

#include <string_view>

namespace cvmkci {

// `key` below HKEY_LOCAL_MACHINE. ESetup (code 5, "Cannot access registry key "<key>"") when it does not open
// with full access. Values whose data is not a string are no driver entries and stay.
void removeDuplicateDriverEntries(std::string_view key);

}  // namespace cvmkci
