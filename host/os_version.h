// The operating system versions the machine can play, as Windows numbers them (5.1: XP, 6.1: 7). The daemon
// takes one with --os and keeps it in MachineOptions; `corvelmk machine start --os` passes it on.
#pragma once

namespace cvhost {

inline constexpr const char* kOsVersions[] = {"5.1", "6.1"};
inline constexpr const char* kDefaultOsVersion = "6.1";

}  // namespace cvhost
