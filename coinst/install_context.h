// One installer request as the co-installer handles it.
#pragma once

#include "os/setupapi/setupapi.h"

#include <cstdint>

namespace cvmkci {

struct InstallContext {
    cvsetupapi::DI_FUNCTION request = 0;
    cvsetupapi::HDEVINFO deviceInfoSet = nullptr;
    cvsetupapi::SP_DEVINFO_DATA* deviceInfoData = nullptr;
    cvsetupapi::SP_DEVINSTALL_PARAMS_W installParams;
    std::uint32_t result = 0;
    // Until the install parameters are read the request counts as quiet: no box without knowing the owner.
    bool quiet = true;
};

}  // namespace cvmkci
