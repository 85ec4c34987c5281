// The co-installer's entry: the device installer calls it for each request of a device installation.
#pragma once

#include "os/setupapi/setupapi.h"

#include <cstdint>

namespace cvmkci {

// Handles DIF_INSTALLDEVICE, DIF_REMOVE, DIF_DESTROYPRIVATEDATA, DIF_PROPERTYCHANGE,
// DIF_NEWDEVICEWIZARD_FINISHINSTALL and DIF_INSTALLINTERFACES; answers 0 at once to every other request.
// Returns a Windows error code, 0 for success; never asks for post-processing and never throws.
std::uint32_t CoDeviceInstall(cvsetupapi::DI_FUNCTION request, cvsetupapi::HDEVINFO deviceInfoSet,
                              cvsetupapi::SP_DEVINFO_DATA* deviceInfoData,
                              cvsetupapi::COINSTALLER_CONTEXT_DATA* context);

}  // namespace cvmkci
