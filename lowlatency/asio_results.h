// The protocol's result codes as the client sees them. A request completes with a status, and several results
// share STATUS_UNSUCCESSFUL; for those the command itself says which result it can have meant.
#pragma once

#include <cstdint>
#include <string>

namespace cvasio {

// Codes of the transport (no driver answered) and the library's own checks, outside the protocol's numbers.
inline constexpr std::uint32_t kResultUnreachable = 0x10000;   // no machine, no device, connection lost
inline constexpr std::uint32_t kResultBadAnswer = 0x10001;     // the driver's bytes broke the protocol
inline constexpr std::uint32_t kResultNotMapped = 0x10002;     // memory the driver named cannot be mapped here
inline constexpr std::uint32_t kResultUnusable = 0x10003;      // a library call out of order or with bad arguments
inline constexpr std::uint32_t kResultUnknown = 0x1FFFF;       // a failure status that names no single result

// 24: the size is refused, or another holder keeps the DMA block size.
inline constexpr std::uint32_t kResultBadSize = 24;
// 85: the process already has a client on the device.
inline constexpr std::uint32_t kResultClientExists = 85;

struct AsioError {
    std::uint32_t result = 0;
    std::uint32_t status = 0;
    std::string message;
};

// The result a request of `command` that completed with `status` stands for.
std::uint32_t ResultOf(std::uint32_t command, std::uint32_t status);

// "create buffers: the buffer size is refused (result 24, status 0xC0000004)" and the like.
std::string DescribeFailure(const std::string& what, std::uint32_t result, std::uint32_t status);

// What a result means in words.
std::string ResultText(std::uint32_t result);

}  // namespace cvasio
