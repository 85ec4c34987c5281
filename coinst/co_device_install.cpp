/*
 * Handles one device installer request for the co-installer. It reads the device's install
 * parameters into an InstallContext, traces the request, then runs the work for that request:
 * driver-entry clean-up, GDI quota check, closing the control panel, removing the product, the
 * restart prompt or starting the panel. Any exception becomes the returned code and is passed to
 * report, which shows a box only when the installation is not quiet. Requests that requestName
 * does not know are answered with NO_ERROR before any of this.
 */
#include "coinst/co_device_install.h"

#include "coinst/control_panel.h"
#include "coinst/errors.h"
#include "coinst/gdi_quota.h"
#include "coinst/install_context.h"
#include "coinst/legacy_drivers.h"
#include "coinst/library_state.h"
#include "coinst/removal.h"
#include "coinst/text.h"
#include "coinst/trace.h"
#include "coinst/translater.h"
#include "os/desktop/message_box.h"
#include "os/shell/win32_errors.h"

namespace cvmkci {

namespace {

using namespace cvsetupapi;

// Also serves as the filter for handled requests: it returns nullptr for any other request, which
// CoDeviceInstall checks before handle builds a std::string from the name.
const char* requestName(DI_FUNCTION request) {
    switch (request) {
    case DIF_INSTALLDEVICE:
        return "DIF_INSTALLDEVICE";
    case DIF_REMOVE:
        return "DIF_REMOVE";
    case DIF_DESTROYPRIVATEDATA:
        return "DIF_DESTROYPRIVATEDATA";
    case DIF_PROPERTYCHANGE:
        return "DIF_PROPERTYCHANGE";
    case DIF_NEWDEVICEWIZARD_FINISHINSTALL:
        return "DIF_NEWDEVICEWIZARD_FINISHINSTALL";
    case DIF_INSTALLINTERFACES:
        return "DIF_INSTALLINTERFACES";
    default:
        return nullptr;
    }
}

[[noreturn]] void throwPanelStillOpen() {
    throw ESetup(formatText(TTranslater::text("ErrCloseSW"), "\r\n"), cvshell::ERROR_ACCESS_DENIED);
}

void propertyChange(InstallContext& context) {
    SP_PROPCHANGE_PARAMS change;
    // ClassInstallHeader is the first member of SP_PROPCHANGE_PARAMS, so passing its address with
    // sizeof change lets the call fill the whole structure.
    if (!SetupDiGetClassInstallParamsW(context.deviceInfoSet, context.deviceInfoData, &change.ClassInstallHeader,
                                       sizeof change, nullptr)) {
        throw ESetup("Could not get Class Installation Parameters.", 0);
    }
    // Only enabling and disabling lead to the quota check and the panel close; any other state
    // change returns without an error.
    if (change.StateChange != DICS_ENABLE && change.StateChange != DICS_DISABLE) {
        trace("Unhandled State");
        return;
    }
    trace(change.StateChange == DICS_ENABLE ? "DICS_ENABLE" : "DICS_DISABLE");
    checkGdiQuota(context);
    // If the panel stays open, the request fails with ERROR_ACCESS_DENIED and a translated
    // message.
    if (!closeControlPanel()) {
        throwPanelStillOpen();
    }
}

void destroyPrivateData(InstallContext& context) {
    LibraryState& state = libraryState();
    // The restart prompt is shown at most once per boot, and only when a system restart is wanted
    // and the installation is not quiet.
    if (state.sysRestart && !context.quiet && !restartAskedThisBoot()) {
        askRestart(cvdesktop::GetDesktopWindow());
        recordRestartAsked();
    }
    const bool willRestart = (context.installParams.Flags & (DI_NEEDRESTART | DI_NEEDREBOOT)) != 0;
    // The panel is started only when the device has no restart or reboot already flagged.
    if (state.restartApp && !context.quiet && !willRestart) {
        startControlPanel();
    }
}

void handle(InstallContext& context) {
    context.installParams = SP_DEVINSTALL_PARAMS_W{};
    if (!SetupDiGetDeviceInstallParamsW(context.deviceInfoSet, context.deviceInfoData, &context.installParams)) {
        throw ESetup("Could not get Device Installation Parameters.", 0);
    }
    // Read before any request step can throw, so report knows whether it may show a box.
    context.quiet = (context.installParams.Flags & DI_QUIETINSTALL) != 0;
    trace(std::string(requestName(context.request)) + (context.quiet ? " (quiet)" : ""));
    switch (context.request) {
    case DIF_NEWDEVICEWIZARD_FINISHINSTALL:
        removeDuplicateDriverEntries("\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Userinstallable.drivers");
        removeDuplicateDriverEntries("\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32");
        removeDuplicateDriverEntries("\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32");
        checkGdiQuota(context);
        break;
    case DIF_PROPERTYCHANGE:
        propertyChange(context);
        break;
    case DIF_REMOVE:
        checkGdiQuota(context);
        // The quota check and the panel close both come before removeProduct; if the panel stays
        // open, nothing is removed.
        if (!closeControlPanel()) {
            throwPanelStillOpen();
        }
        removeProduct();
        break;
    case DIF_DESTROYPRIVATEDATA:
        destroyPrivateData(context);
        break;
    default:  // DIF_INSTALLDEVICE, DIF_INSTALLINTERFACES: nothing beyond the trace
        break;
    }
}

// Shows the error unless quiet. The result is already set: a box that cannot be shown changes nothing of it.
void report(const InstallContext& context, const std::string& message) noexcept {
    // String building, translation and the box can all throw; the catch below keeps the noexcept
    // promise.
    try {
        trace("Error " + std::to_string(context.result) + ": " + message);
        if (context.quiet) {
            return;
        }
        const std::string caption = "Corvel MK Setup " + TTranslater::text("Error");
        if (cvdesktop::MessageBox(context.installParams.hwndParent, message, caption,
                                  cvdesktop::MB_OK | cvdesktop::MB_ICONERROR) == 0) {
            trace("The error box could not be shown");
        }
    } catch (...) {
        trace("The error box could not be shown");
    }
}

}  // namespace

std::uint32_t CoDeviceInstall(DI_FUNCTION request, HDEVINFO deviceInfoSet, SP_DEVINFO_DATA* deviceInfoData,
                              COINSTALLER_CONTEXT_DATA* /*context*/) {
    if (!requestName(request)) {
        return NO_ERROR;
    }
    InstallContext context;
    context.request = request;
    context.deviceInfoSet = deviceInfoSet;
    context.deviceInfoData = deviceInfoData;
    try {
        handle(context);
    } catch (const ESetup& e) {
        // ESetup carries its own code, which is never 0; any other exception maps to
        // ERROR_NO_SYSTEM_RESOURCES.
        context.result = e.code();
        report(context, e.what());
    } catch (const std::exception& e) {
        context.result = cvshell::ERROR_NO_SYSTEM_RESOURCES;
        report(context, e.what());
    } catch (...) {
        context.result = cvshell::ERROR_NO_SYSTEM_RESOURCES;
        report(context, "unknown error");
    }
    return context.result;
}

}  // namespace cvmkci
