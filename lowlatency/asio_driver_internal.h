// What the parts of the low-latency client share: the constants of its requests and the helpers that build them.
#pragma once

#include "lowlatency/asio_results.h"
#include "shared/asio_wire.h"
#include "shared/ioctl_codes.h"
#include "shared/le.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace cvasio::detail {

namespace wire = cvwire::asio;

inline constexpr std::uint32_t kStatusCancelled = 0xC0000120;
// What the client asks the driver to raise its notification thread to (the driver's scale, below 32).
inline constexpr std::uint32_t kDriverThreadPriority = 15;
// Echoed in every notification: tells this library's notifications from anything else in a read.
inline constexpr std::uint32_t kClientValue = 0xC0A510;
// Pending reads kept at the driver, so a block that comes while a callback runs still finds one.
inline constexpr std::size_t kPendingReads = 4;
inline constexpr std::uint32_t kMaxClockRecords = 64;
inline constexpr std::uint32_t kMaxMapWords = 1024;
inline constexpr std::uint32_t kDriverNameBytes = 4 + 8 * 64;

inline constexpr bool Succeeded(std::uint32_t status) { return (status & 0x80000000u) == 0; }

inline void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    if (bytes.size() < at + 4) bytes.resize(at + 4, 0);
    cvwire::StoreU32(std::span<std::uint8_t, 4>(bytes.data() + at, 4), value);
}
inline void Put64(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value) {
    if (bytes.size() < at + 8) bytes.resize(at + 8, 0);
    cvwire::StoreU64(std::span<std::uint8_t, 8>(bytes.data() + at, 8), value);
}
inline std::uint32_t Get32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return cvwire::LoadU32(std::span<const std::uint8_t, 4>(bytes.data() + at, 4));
}

inline std::uint32_t CodeOf(std::uint32_t command) {
    // Command 14's output carries the question: the driver must see the caller's buffer as it stands.
    if (command == wire::kGetChannelInfo) {
        return cvwire::CtlCode(cvwire::kDeviceTypeAsio, cvwire::kAsioFunctionBase + command, cvwire::kMethodOutDirect,
                               cvwire::kFileReadWriteAccess);
    }
    return cvwire::AsioCode(command);
}

inline std::string CommandName(std::uint32_t command) {
    const wire::CommandInfo* info = wire::FindCommand(command);
    return info != nullptr ? std::string(info->name) : "command " + std::to_string(command);
}

inline AsioError Failure(std::uint32_t result, std::string message, std::uint32_t status = 0) {
    return AsioError{result, status, std::move(message)};
}

}  // namespace cvasio::detail
