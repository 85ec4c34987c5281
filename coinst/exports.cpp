// The library the device installer loads: CoDeviceInstall is its one export; loading it sets up the library's
// state (folders, version code, restart flags cleared).
#include "coinst/co_device_install.h"
#include "coinst/library_state.h"

namespace {

__attribute__((constructor)) void onLoad() {
    cvmkci::onLibraryLoad();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) std::uint32_t CoDeviceInstall(
    cvsetupapi::DI_FUNCTION request, cvsetupapi::HDEVINFO deviceInfoSet, cvsetupapi::SP_DEVINFO_DATA* deviceInfoData,
    cvsetupapi::COINSTALLER_CONTEXT_DATA* context) {
    return cvmkci::CoDeviceInstall(request, deviceInfoSet, deviceInfoData, context);
}
