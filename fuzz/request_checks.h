// What every answer must satisfy, whatever the request was: only checks that are cheap and certain. A broken
// one prints the request and aborts, so libFuzzer keeps the input as a crash.
#pragma once

#include "driver/platform/io/io_requests.h"

#include <cstdint>
#include <string>

namespace corvelmk::fuzz {

// The caller's output buffer is filled with this before a request, so bytes the driver never wrote show.
inline constexpr std::uint8_t kSentinel = 0xA5;

enum class DeviceKind {
    CardControl,  // "\DosDevices\corvelmkCrdNNN"
    DriverFile,   // the card interface opened with its reference string
    Sys,          // "\DosDevices\corvelmkSysNNN"
    Asio,         // "\DosDevices\corvelmkAsioNNN"
    Other,        // the adapter device through PortCls
    KsFilter,     // a wave filter opened through its interface link
    KsPin,        // a pin created on a wave filter
};

enum class Major { DeviceControl, Read, Write };

struct SentRequest {
    DeviceKind kind = DeviceKind::Other;
    std::uint32_t code = 0;          // device controls only
    std::uint32_t outputLength = 0;  // device controls and reads
    std::uint32_t inputLength = 0;   // device controls
    Major major = Major::DeviceControl;
    std::uint32_t ksFlags = 0;     // IOCTL_KS_PROPERTY: the request's flags
    std::uint32_t valueBytes = 0;  // IOCTL_KS_PROPERTY: output bytes the caller set before the request
};

// The card's devices always open while the card runs.
void CheckOpen(DeviceKind kind, const std::string& path, NTSTATUS status);
// The answer of a completed request.
void CheckAnswer(const SentRequest& sent, const cvkernel::RequestResult& result);

}  // namespace corvelmk::fuzz
