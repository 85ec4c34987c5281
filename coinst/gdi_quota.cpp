/*
 * Raises the per-process GDI handle quota during an installation and keeps track of the restart
 * question for the current boot. checkGdiQuota first clears the shared library flags restartApp
 * and sysRestart. It then reads the quota under the Windows key, raises it when it is low, and
 * creates the volatile GdiResPatched marker. When a restart is needed, it writes the reboot flags
 * back into the request's install parameters. restartAskedThisBoot and recordRestartAsked read and
 * write RestartSignaled under that marker, so a caller can ask at most once per boot; askRestart
 * shows the question and restarts on Yes.
 */
#include "coinst/gdi_quota.h"

#include "coinst/library_state.h"
#include "coinst/registry_access.h"
#include "coinst/trace.h"
#include "coinst/translater.h"
#include "os/desktop/message_box.h"
#include "os/shell/power.h"
#include "os/shell/win32_errors.h"

namespace cvmkci {

namespace {

constexpr const char* kWindowsKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
constexpr const char* kPatchedKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows\\GdiResPatched";
constexpr const char* kQuotaValue = "GDIProcessHandleQuota";
constexpr const char* kSignaledValue = "RestartSignaled";

// Traces a translated store text filled in with the full HKLM path of the Windows key; it is used
// for the open, read and write failures.
void traceStoreText(const char* name) {
    trace(formatText(TTranslater::text(name), fullPath(Root::LocalMachine, kWindowsKey)));
}

}  // namespace

void checkGdiQuota(InstallContext& context) {
    LibraryState& state = libraryState();
    // Both flags start false, so every early return below leaves them false rather than carrying
    // values over from an earlier request.
    state.restartApp = false;
    state.sysRestart = false;
    cvreg::Key key;
    if (openKey(Root::LocalMachine, kWindowsKey, false, key) != Opened::Ok) {
        traceStoreText("ErrOpen");
        return;
    }
    cvreg::Key patched;
    const Opened patchedKey = openSubkey(key, "GdiResPatched", false, patched);
    // Any outcome other than Missing counts as already raised in this boot. The quota is then not
    // read again and the reboot flags are set once more, as happens for a second device before the
    // restart.
    if (patchedKey != Opened::Missing) {
        trace("GDI quota already raised in this boot");
        state.sysRestart = true;
    } else {
        std::uint32_t quota = 0;
        // A missing value, or one that is not a DWORD, counts as 0, so the quota gets raised to
        // kGdiQuotaNeeded.
        if (registry().getDword(key, kQuotaValue, quota) != cvreg::Status::Ok) {
            traceStoreText("ErrRead");
            quota = 0;
        }
        // Taken from the value before any write: 20000 or 65536 gives true, while 19999 gives
        // false even though it is raised just below.
        state.restartApp = quota >= kGdiQuotaNeeded;
        if (quota < kGdiQuotaNeeded) {
            if (registry().setDword(key, kQuotaValue, kGdiQuotaNeeded) == cvreg::Status::Ok) {
                trace("GDI quota raised from " + std::to_string(quota) + " to 20000");
                state.sysRestart = true;
                cvreg::CreateOptions options;
                // Volatile, so the marker is gone after the next restart and that boot reads the
                // raised quota instead.
                options.isVolatile = true;
                if (registry().createKey(key, "GdiResPatched", options, patched) != cvreg::Status::Ok) {
                    trace("GdiResPatched not created");
                }
            } else {
                // A failed write leaves sysRestart false, so the request gets no reboot flags.
                traceStoreText("ErrWrite");
            }
        }
    }
    if (state.sysRestart) {
        // The flags are ORed into the parameters already held in the context and the whole
        // structure is written back; if that fails it is only traced and does not fail the
        // request.
        context.installParams.Flags |= cvsetupapi::DI_NEEDRESTART | cvsetupapi::DI_NEEDREBOOT;
        if (!cvsetupapi::SetupDiSetDeviceInstallParamsW(context.deviceInfoSet, context.deviceInfoData,
                                                        &context.installParams)) {
            trace("Could not set Device Installation Parameters: error " + std::to_string(cvshell::GetLastError()));
        }
    }
}

bool restartAskedThisBoot() {
    cvreg::Key key;
    if (openKey(Root::LocalMachine, kPatchedKey, false, key) != Opened::Ok) {
        return false;
    }
    std::uint32_t signaled = 0;
    // A RestartSignaled that is missing or is not a DWORD counts as not asked.
    if (registry().getDword(key, kSignaledValue, signaled) != cvreg::Status::Ok) {
        return false;
    }
    return signaled != 0;
}

void recordRestartAsked() {
    cvreg::Key key;
    // Opened with write access; any failure is only traced, so the question can come up again in
    // this boot.
    if (openKey(Root::LocalMachine, kPatchedKey, true, key) != Opened::Ok ||
        registry().setDword(key, kSignaledValue, 1) != cvreg::Status::Ok) {
        trace("Could not record that the restart question was asked");
    }
}

void askRestart(std::uint64_t ownerWindow) {
    const std::string text = TTranslater::text("ErrGdiRes") + "\r\n" + TTranslater::text("Restart") + "\r\n" +
                             TTranslater::text("RestartQ");
    const int answer = cvdesktop::MessageBox(ownerWindow, text, "Corvel MK Setup",
                                             cvdesktop::MB_YESNO | cvdesktop::MB_ICONINFORMATION);
    trace("Restart question answered " + std::to_string(answer));
    if (answer != cvdesktop::IDYES) {
        return;
    }
    // A failure of this step or the next one is only traced; the restart is attempted even without
    // the privilege.
    if (!cvshell::AdjustTokenPrivilege(cvshell::SE_SHUTDOWN_NAME, true)) {
        trace("Could not enable the shutdown privilege: error " + std::to_string(cvshell::GetLastError()));
    }
    // EWX_FORCE restarts without waiting for running applications to close.
    if (!cvshell::ExitWindowsEx(cvshell::EWX_REBOOT | cvshell::EWX_FORCE, 0)) {
        trace("Restart refused: error " + std::to_string(cvshell::GetLastError()));
    }
}

}  // namespace cvmkci
