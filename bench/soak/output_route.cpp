/*
 * Sets where one card output takes its signal. It sends a parameter-set control request to the
 * card's device, served under the runtime folder, then checks both the I/O status and the driver's
 * answer.
 */
#include "bench/soak/soak_machine.h"

#include "shared/command_frame.h"
#include "shared/ioctl_codes.h"
#include "shared/mixer_param.h"
#include "tvcoreif/device_io.h"

#include <cstdio>

namespace cvsoak {

bool SetOutputRoute(const std::filesystem::path& runtimeDir, int card, int parameterOutput, int source,
                    std::string& error) {
    char device[48];
    // Card 2 opens the device whose name ends in "corvelmkCrd002".
    std::snprintf(device, sizeof device, "\\DosDevices\\corvelmkCrd%03d", card);
    std::uint32_t status = 0;
    const std::unique_ptr<tvdevio::DeviceFile> file = tvdevio::DeviceFile::Open(runtimeDir, device, status, error);
    if (!file) {
        error = std::string(device) + ": " + error;
        return false;
    }
    const cvwire::ParamSetRequestBytes request = cvwire::EncodeParamSet(
        {{cvwire::kModuleOutputs, parameterOutput, cvwire::mixparam::kOutRoute, 0}, source});
    // Out-direct: the response buffer goes with the request and comes back whole.
    const std::vector<std::uint8_t> response(cvwire::kParamResponseSize, 0);
    const std::optional<std::uint32_t> id =
        file->SubmitControl(cvwire::kIoctlParameterSet, request, static_cast<std::uint32_t>(response.size()), response,
                            error);
    if (!id) return false;
    // Blocks until the driver completes this request; the device file closes when the function
    // returns.
    const tvdevio::IoResult result = file->Wait(*id);
    const std::optional<cvwire::ParamResponse> answer = cvwire::DecodeParamResponse(result.output);
    const std::string what = "card " + std::to_string(card) + " output " + std::to_string(parameterOutput) +
                             " route " + std::to_string(source);
    // A nonzero status, or an answer that does not decode, is reported with the status as eight
    // hex digits. Only an answer of kResultDone counts as success.
    if (result.status != 0 || !answer) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", result.status);
        error = what + ": the parameter set failed with status " + text;
        return false;
    }
    if (answer->result != cvwire::kResultDone) {
        error = what + ": the driver answered result " + std::to_string(answer->result);
        return false;
    }
    return true;
}

}  // namespace cvsoak
