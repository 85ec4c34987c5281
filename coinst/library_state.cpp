/*
 * Keeps one process-wide LibraryState in a function-local static and fills it when the library
 * loads. onLibraryLoad builds a fresh state, derives the version code from the reported OS version
 * and the folders from the Windows and system directories, then replaces the shared state in one
 * assignment.
 */
#include "coinst/library_state.h"

#include "coinst/trace.h"
#include "os/shell/version.h"
#include "os/shell/windows_paths.h"

namespace cvmkci {

LibraryState& libraryState() {
    static LibraryState state;
    return state;
}

int versionCodeFor(unsigned platformId, unsigned major, unsigned minor) {
    if (platformId == cvshell::VER_PLATFORM_WIN32_WINDOWS && major == 4) {
        // On the Windows 9x platform, minor versions 0, 10 and 90 give 1, 2 and 3. For example
        // 4.10 gives 2, and any other 4.x gives 0.
        return minor == 0 ? 1 : minor == 10 ? 2 : minor == 90 ? 3 : 0;
    }
    if (platformId != cvshell::VER_PLATFORM_WIN32_NT) {
        return 0;
    }
    // Any NT version at 6.1 or above maps to 9, including 10.0.
    if (major > 6 || (major == 6 && minor >= 1)) {
        return 9;
    }
    if (major == 6 && minor == 0) {
        return 8;
    }
    if (major == 5) {
        return minor == 0 ? 5 : minor == 1 ? 6 : minor == 2 ? 7 : 0;
    }
    return major == 4 && minor == 0 ? 4 : 0;
}

void onLibraryLoad() {
    // The state is built in a local and assigned at the end. This resets the restart flags to
    // false, and a folder that cannot be found stays empty instead of keeping an earlier value.
    LibraryState state;
    cvshell::OsVersionInfo version;
    // If the version query fails, the code falls back to 9, the highest code.
    state.versionCode = cvshell::GetVersionEx(version)
                            ? versionCodeFor(version.platformId, version.majorVersion, version.minorVersion)
                            : 9;
    const std::string windows = cvshell::GetWindowsDirectory();
    if (windows.empty()) {
        trace("Could not retrieve Windows Folder");
    } else {
        state.windowsDir = windows + "\\";
        state.sysWow64Dir = state.windowsDir + "SysWOW64\\";
    }
    const std::string system = cvshell::GetSystemDirectory();
    if (system.empty()) {
        trace("Could not retrieve Windows System Folder");
    } else {
        state.systemDir = system + "\\";
        state.driversDir = state.systemDir + "drivers\\";
    }
    libraryState() = state;
}

}  // namespace cvmkci
