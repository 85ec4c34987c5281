/*
 * Finds the control panel by its window title, posts WM_CLOSE to each matching window, then polls
 * the desktop until no such window is left or the looks run out. A desktop that cannot be listed
 * counts as a panel still open, so closeControlPanel then returns false. A separate function
 * starts the panel's program.
 */
#include "coinst/control_panel.h"

#include "coinst/registry_access.h"
#include "coinst/trace.h"
#include "os/desktop/windows.h"
#include "os/shell/shell_execute.h"
#include "os/shell/system.h"
#include "os/shell/win32_errors.h"
#include "os/shell/windows_paths.h"

namespace cvmkci {

namespace {

// Ten looks a second apart and then one final look, so about ten seconds of waiting at most before
// giving up.
constexpr int kLooks = 10;
constexpr std::uint32_t kLookIntervalMs = 1000;

bool isPanelWindow(const cvdesktop::WindowInfo& window) {
    // Leading and trailing blanks are ignored and letter case does not matter.
    return startsWithIgnoringCase(trimmed(window.title), "Corvel MK");
}

// A desktop that cannot be read may hide a panel: it counts as one still open.
bool panelWindowLeft() {
    const std::optional<std::vector<cvdesktop::WindowInfo>> windows = cvdesktop::listWindows();
    if (!windows) {
        trace("The desktop cannot be read: error " + std::to_string(cvshell::GetLastError()));
        return true;
    }
    for (const cvdesktop::WindowInfo& window : *windows) {
        if (isPanelWindow(window)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool closeControlPanel() {
    for (const cvdesktop::WindowInfo& window : cvdesktop::EnumWindows()) {
        if (isPanelWindow(window)) {
            trace("Closing window " + std::to_string(window.hwnd));
            cvdesktop::PostMessage(window.hwnd, cvdesktop::WM_CLOSE, 0, 0);
        }
    }
    for (int look = 0; look < kLooks; ++look) {
        if (!panelWindowLeft()) {
            return true;
        }
        cvshell::Sleep(kLookIntervalMs);
    }
    const bool closed = !panelWindowLeft();
    trace(closed ? "Control panel closed" : "Control panel did not close");
    return closed;
}

void startControlPanel() {
    // The folder is used both to build the program's path and as its working directory.
    const std::string folder = cvshell::GetWindowsDirectory() + "\\SysWOW64\\";
    const std::intptr_t result =
        cvshell::ShellExecute("open", folder + "corvelmkm.exe", "", folder, cvshell::SW_SHOWNORMAL);
    trace("Start control panel: " + std::to_string(result));
}

}  // namespace cvmkci
