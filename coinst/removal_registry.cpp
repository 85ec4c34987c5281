// The registry part of the removal, step by step (HKEY_LOCAL_MACHINE unless a step says otherwise).
#include "coinst/errors.h"
#include "coinst/ini_file.h"
#include "coinst/library_state.h"
#include "coinst/registry_access.h"
#include "coinst/removal.h"
#include "coinst/trace.h"
#include "os/shell/files.h"
#include "os/shell/win32_errors.h"

#include <cstdio>

namespace cvmkci {

namespace {

struct Board {
    const char* deviceNumber;
    const char* vendorDevice;
    const char* instancePrefix;
};
constexpr Board kBoards[] = {
    {"4444", "VEN_1382&DEV_4444", "SYSTEM\\CurrentControlSet\\ENUM\\PCI\\VEN_1382&DEV_4444&SUBSYS_000110EE&REV_"},
    {"4448", "VEN_1382&DEV_4448", "SYSTEM\\CurrentControlSet\\ENUM\\PCI\\VEN_1382&DEV_4448&SUBSYS_000110EE&REV_"},
};

constexpr const char* kDriverLibraries[] = {"cvmkusr.DLL", "cvmkmid.DLL"};

constexpr const char* kDeviceClassKeys[] = {
    "\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{6994ad04-93ef-11d0-a3cc-00a0c9223196}",
    "\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{65e8773e-8f56-11d0-a3b9-00a0c9223196}",
    "\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{65e8773d-8f56-11d0-a3b9-00a0c9223196}",
    "\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{1a1dd540-0bd5-11d5-9a47-00e029095c67}",
};

constexpr const char* kLowLatencyKeys[] = {
    "SOFTWARE\\ASIO\\ASIO Corvel MK",
    "SOFTWARE\\Wow6432Node\\ASIO\\ASIO Corvel MK",
    "SOFTWARE\\Classes\\CLSID\\{17E14FA8-C4B0-4242-ABC5-978BEAC1E2A9}",
    "SOFTWARE\\Wow6432Node\\Classes\\CLSID\\{17E14FA8-C4B0-4242-ABC5-978BEAC1E2A9}",
};
constexpr const char* kClassesRootKeys[] = {
    "Wow6432Node\\CLSID\\{17E14FA8-C4B0-4242-ABC5-978BEAC1E2A9}",
    "CLSID\\{17E14FA8-C4B0-4242-ABC5-978BEAC1E2A9}",
};
constexpr const char* kUserKeys[] = {
    "SOFTWARE\\TAVRIN\\ASIO\\Corvel MK",           "SOFTWARE\\Wow6432Node\\TAVRIN\\ASIO\\Corvel MK",
    "SOFTWARE\\Wow6432Node\\TAVRIN\\corvelmkmix.ini", "SOFTWARE\\Wow6432Node\\TAVRIN\\Corvel MK",
    "SOFTWARE\\TAVRIN\\Corvel MK",                  "SOFTWARE\\Wow6432Node\\TAVRIN\\corvelmkdiag.ini",
    "SOFTWARE\\TAVRIN\\corvelmkdiag.ini",
};

constexpr const char* kDrivers32 = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32";
constexpr const char* kUserInstallable = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Userinstallable.drivers";
constexpr const char* kDriversDesc = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\drivers.desc";
constexpr const char* kMediaClass = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E96C-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kMediaCategories = "SYSTEM\\CurrentControlSet\\Control\\MediaCategories";

bool namesDriverLibrary(std::string_view data) {
    const std::string file = trimmed(data);
    for (const char* library : kDriverLibraries) {
        if (equalIgnoringCase(file, library)) {
            return true;
        }
    }
    return false;
}

// *open if present*: false when the key is not there; ERemoveError 1 when it is there and does not open.
bool openIfPresent(Root root, const std::string& key, cvreg::Key& out) {
    switch (openKey(root, key, true, out)) {
    case Opened::Ok:
        return true;
    case Opened::Missing:
        return false;
    default:
        throw ERemoveError(1, key);
    }
}

class Remover {
public:
    // *delete if present*: a key that is there and will not go is ERemoveError 2 before Vista; from Vista on the
    // installer itself may still hold it, so it is counted and traced and the cleanup goes on.
    void deleteIfPresent(Root root, const std::string& key) {
        cvreg::Key handle;
        const Opened opened = openKey(root, key, false, handle);
        if (opened == Opened::Missing) {
            return;
        }
        const cvreg::Status s =
            opened == Opened::Ok ? registry().deleteTree(handle) : cvreg::Status::AccessDenied;
        if (s == cvreg::Status::Ok || s == cvreg::Status::KeyDeleted) {
            trace("Deleted key " + key);
            return;
        }
        if (s == cvreg::Status::Busy || s == cvreg::Status::StoreError) {
            throw std::runtime_error("registry store failed deleting " + key);
        }
        if (libraryState().versionCode < 8) {
            throw ERemoveError(2, key);
        }
        ++undeletedKeys_;
        trace("Could not delete key " + key + " (" + std::to_string(undeletedKeys_) + " so far)");
    }

private:
    int undeletedKeys_ = 0;
};

void deleteValue(cvreg::Key key, const std::string& name) {
    if (registry().deleteValue(key, name) != cvreg::Status::Ok) {
        throw ERemoveError(3, name);
    }
    trace("Deleted value " + name);
}

std::string instanceKey(const Board& board, int revision) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", revision);
    return upperCase(std::string(board.instancePrefix) + hex);
}

// The boards' device instances: before Vista deleted here (after the PCI branch is opened to this user); from
// Vista on the PnP manager keeps them to itself and they are only counted.
void removeDeviceInstances(Remover& remover) {
    if (libraryState().versionCode >= 8) {
        int left = 0;
        for (const Board& board : kBoards) {
            for (int revision = 0; revision <= 0xFF; ++revision) {
                cvreg::Key key;
                if (openKey(Root::LocalMachine, instanceKey(board, revision), false, key) != Opened::Missing) {
                    ++left;
                }
            }
        }
        if (left > 0) {
            trace("There are still " + std::to_string(left) + " entries in the registry branch ENUM\\PCI.");
        }
        return;
    }
    const std::string pci = "\\SYSTEM\\CurrentControlSet\\Enum\\PCI";
    cvreg::Key key;
    const Opened opened = openKey(Root::LocalMachine, pci, false, key);
    if (opened != Opened::Ok || registry().grantFullAccess(key) != cvreg::Status::Ok ||
        openKey(Root::LocalMachine, pci, true, key) != Opened::Ok) {
        throw ERemoveError(8, pci);
    }
    trace("Full access granted on " + pci);
    for (const Board& board : kBoards) {
        for (int revision = 0; revision <= 0xFF; ++revision) {
            remover.deleteIfPresent(Root::LocalMachine, instanceKey(board, revision));
        }
    }
}

// The boards' device interfaces under the four interface classes the driver registers.
void removeDeviceInterfaces(Remover& remover) {
    for (const char* classKey : kDeviceClassKeys) {
        cvreg::Key key;
        if (!openIfPresent(Root::LocalMachine, classKey, key)) {
            continue;
        }
        for (const std::string& name : subkeyNames(key)) {
            for (const Board& board : kBoards) {
                if (containsIgnoringCase(name, board.vendorDevice)) {
                    remover.deleteIfPresent(Root::LocalMachine, std::string(classKey) + "\\" + name);
                    break;
                }
            }
        }
    }
}

// Legacy wave and midi driver entries naming the user-mode libraries.
void removeDriverEntries(const char* keyPath, const char* prefix) {
    cvreg::Key key;
    if (!openIfPresent(Root::LocalMachine, keyPath, key)) {
        return;
    }
    for (const std::string& name : valueNames(key)) {
        if (!startsWithIgnoringCase(name, prefix)) {
            continue;
        }
        const std::optional<std::string> data = readString(key, name);
        if (data && namesDriverLibrary(*data)) {
            deleteValue(key, name);
        }
    }
}

// The media class's driver keys of the boards. The identifier is compared with the bare device number
// and, since the installer writes the full hardware id there, also searched for the vendor and device text.
bool isBoardDriverKey(const std::string& matchingDeviceId) {
    const std::string id = upperCase(matchingDeviceId);
    for (const Board& board : kBoards) {
        if (id == board.deviceNumber || id.find(board.vendorDevice) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Every subkey of `parent` that opens is read for `valueName`, closed, and deleted when
// `belongsToBoard` says so of the value ("" when missing or not a string).
void removeSubkeysNaming(Remover& remover, const std::string& parent, const char* valueName,
                         bool (*belongsToBoard)(const std::string& value)) {
    cvreg::Key parentKey;
    if (!openIfPresent(Root::LocalMachine, parent, parentKey)) {
        return;
    }
    for (const std::string& name : subkeyNames(parentKey)) {
        const std::string path = parent + "\\" + name;
        cvreg::Key key;
        if (openIfPresent(Root::LocalMachine, path, key) && belongsToBoard(readString(key, valueName).value_or(""))) {
            remover.deleteIfPresent(Root::LocalMachine, path);
        }
    }
}

bool isBoardCategory(const std::string& pid) {
    return !pid.empty() && (equalIgnoringCase(pid, "4444") || equalIgnoringCase(pid, "4448"));
}

// The ini files hold the same legacy entries for programs that still read them: system.ini's [drivers32] wave
// and midi lines naming the libraries, control.ini's [drivers.desc] lines of the libraries.
void cleanIniFile(const std::string& file, const char* section, bool byValue, int errorCode) {
    if (libraryState().windowsDir.empty()) {
        return;
    }
    const std::string path = libraryState().windowsDir + file;
    std::string text;
    if (!cvshell::ReadWholeFile(path, text)) {
        if (cvshell::GetLastError() == cvshell::ERROR_FILE_NOT_FOUND) {
            return;
        }
        throw ERemoveError(errorCode);
    }
    const int removed = removeIniEntries(text, section, [byValue](std::string_view key, std::string_view value) {
        return byValue ? (startsWithIgnoringCase(key, "wave") || startsWithIgnoringCase(key, "midi")) &&
                             namesDriverLibrary(value)
                       : namesDriverLibrary(key);
    });
    if (removed == 0) {
        return;
    }
    if (!cvshell::WriteWholeFile(path, text)) {
        throw ERemoveError(errorCode);
    }
    trace("Removed " + std::to_string(removed) + " entries from " + file);
}

void cleanRegistrySteps() {
    Remover remover;
    removeDeviceInstances(remover);
    remover.deleteIfPresent(Root::LocalMachine, "\\SYSTEM\\CurrentControlSet\\services\\corvelmk");
    removeDeviceInterfaces(remover);
    cvreg::Key run;
    if (openIfPresent(Root::LocalMachine, "Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run", run)) {
        for (const char* name : {"corvelmkManager", "RuncorvelmkManager"}) {
            registry().deleteValue(run, name);  // an autostart entry that is not there is fine
        }
    }
    for (const char* key : kLowLatencyKeys) {
        remover.deleteIfPresent(Root::LocalMachine, key);
    }
    for (const char* key : kClassesRootKeys) {
        remover.deleteIfPresent(Root::ClassesRoot, key);
    }
    for (const char* key : kUserKeys) {
        remover.deleteIfPresent(Root::CurrentUser, key);
    }
    for (const char* key : {kDrivers32, kUserInstallable}) {
        for (const char* prefix : {"wave", "midi"}) {
            removeDriverEntries(key, prefix);
        }
    }
    cvreg::Key descriptions;
    if (openIfPresent(Root::LocalMachine, kDriversDesc, descriptions)) {
        for (const std::string& name : valueNames(descriptions)) {
            if (namesDriverLibrary(name) && trimmed(name) == name) {
                deleteValue(descriptions, name);
            }
        }
    }
    removeSubkeysNaming(remover, kMediaClass, "MatchingDeviceId", isBoardDriverKey);
    removeSubkeysNaming(remover, kMediaCategories, "TAVRIN_PID", isBoardCategory);
    cleanIniFile("system.ini", "drivers32", true, 5);
    cleanIniFile("control.ini", "drivers.desc", false, 6);
}

}  // namespace

void cleanRegistry() {
    try {
        cleanRegistrySteps();
    } catch (const ERemoveError& e) {
        trace(std::string("UINST Exception: ") + e.what() + ".");
    }
    trace("Registry Cleanup Done.");
}

}  // namespace cvmkci
