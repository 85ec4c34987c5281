// The registry of a freshly installed system, as far as the programs of this product look at it.
#include "os/prefix/prefix.h"

namespace cvprefix {

const std::vector<const char*>& seedKeys() {
    static const std::vector<const char*> keys = {
        // The driver's service and its parameters key.
        "HKLM\\System\\CurrentControlSet\\Services\\corvelmk\\Parameters",
        // Where the device installer keeps devices, device classes and the media class.
        "HKLM\\System\\CurrentControlSet\\Enum\\PCI",
        "HKLM\\System\\CurrentControlSet\\Control\\DeviceClasses",
        "HKLM\\System\\CurrentControlSet\\Control\\Class\\{4D36E96C-E325-11CE-BFC1-08002BE10318}",
        "HKLM\\System\\CurrentControlSet\\Control\\MediaCategories",
        // Autostart entries and the legacy multimedia driver lists.
        "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
        "HKLM\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run",
        "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32",
        "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\drivers.desc",
        "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Userinstallable.drivers",
        "HKLM\\Software\\Classes\\CLSID",
        "HKCU\\Software",
    };
    return keys;
}

const std::vector<SeedValue>& seedValues() {
    // What Windows itself keeps there: the version the system plays (Windows 7) and its default GDI handle quota.
    static const std::vector<SeedValue> values = {
        {"HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion", "CurrentVersion", "6.1", std::nullopt},
        {"HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows", "GDIProcessHandleQuota", {}, 10000},
    };
    return values;
}

}  // namespace cvprefix
