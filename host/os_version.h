// The operating system versions the machine can play, as Windows numbers them (5.1: XP, 6.1: 7). The daemon
// takes one with --os and hands its numbers to the kernel, whose PsGetVersion tells the driver; the driver picks
// its wave descriptors by the major number. `corvelmk machine start --os` passes the choice on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "driver/platform/ke/kernel.h"

namespace cvhost {

struct OsVersion {
    const char* name;
    ULONG major;
    ULONG minor;
    ULONG build;
};

inline constexpr OsVersion kOsVersions[] = {{"5.1", 5, 1, 2600}, {"6.1", 6, 1, 7601}};
inline constexpr const char* kDefaultOsVersion = "6.1";

// The names a user may give, for the command lines' checks.
inline std::vector<std::string> OsVersionNames() {
    std::vector<std::string> names;
    for (const OsVersion& version : kOsVersions) names.emplace_back(version.name);
    return names;
}

// Sets what the kernel reports for `name`; false (and nothing changed) for a name not in kOsVersions.
inline bool ApplyOsVersion(std::string_view name, cvkernel::KernelOptions& kernel) {
    for (const OsVersion& version : kOsVersions) {
        if (name != version.name) continue;
        kernel.osMajorVersion = version.major;
        kernel.osMinorVersion = version.minor;
        kernel.osBuildNumber = version.build;
        return true;
    }
    return false;
}

}  // namespace cvhost
