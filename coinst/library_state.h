// What the co-installer keeps for the life of the loaded library: the results of the last GDI quota check, which
// carry from an earlier request of a device installation to its DIF_DESTROYPRIVATEDATA, the Windows version
// code and the four folders (each ending with a backslash; empty when the system could not give it).
#pragma once

#include <string>

namespace cvmkci {

struct LibraryState {
    bool restartApp = false;
    bool sysRestart = false;
    int versionCode = 0;
    std::string windowsDir;   // "C:\windows\"
    std::string systemDir;    // "C:\windows\system32\"
    std::string sysWow64Dir;  // "C:\windows\SysWOW64\"
    std::string driversDir;   // "C:\windows\system32\drivers\"
};

LibraryState& libraryState();

// What loading the library does: clear the restart flags, work out the version code and the folders.
void onLibraryLoad();

// 1 Windows 95, 2 98, 3 Me, 4 NT 4, 5 2000, 6 XP, 7 Server 2003 / XP x64, 8 Vista, 9 Windows 7 and later,
// 0 anything else.
int versionCodeFor(unsigned platformId, unsigned major, unsigned minor);

}  // namespace cvmkci
