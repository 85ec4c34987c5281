// A card's control device as the core interface hands it to its clients: the handle in a hardware record's
// device info block. Requests go through DeviceIoControl below; the handle stays valid for as long as the library
// is initialised, even after its card went away (its requests then fail), because the panel may still hold it
// in a request or in a call waiting to run on its main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tcif {

// Statuses of requests that never reach a driver (the NTSTATUS of the same meaning).
inline constexpr std::uint32_t kStatusInvalidHandle = 0xC0000008;
inline constexpr std::uint32_t kStatusDeviceRemoved = 0xC00002B6;

class DeviceChannel {
public:
    virtual ~DeviceChannel() = default;
    // One request, waited for. `output` is the caller's output buffer: out-direct codes send it as it stands
    // and get it back whole; buffered codes get the first `bytesReturned` bytes. True when `status` is a success.
    virtual bool Control(std::uint32_t code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                         std::uint32_t& bytesReturned, std::uint32_t& status) = 0;
    // The card went away: every request from now on (and one in flight) fails. Safe from any thread.
    virtual void Disconnect() = 0;
};

using HANDLE = DeviceChannel*;
// The "no handle" a failed open gives on the real system; clients test for it as well as for null.
inline const HANDLE kInvalidHandle = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

inline bool IsValidHandle(HANDLE handle) { return handle != nullptr && handle != kInvalidHandle; }

// A request on `handle`; a null or invalid handle fails with kStatusInvalidHandle and sends nothing.
bool DeviceIoControl(HANDLE handle, std::uint32_t code, std::span<const std::uint8_t> input,
                     std::span<std::uint8_t> output, std::uint32_t& bytesReturned, std::uint32_t& status);

// Opens a device of the machine in `runtimeDir` by its link ("\DosDevices\corvelmkCrd000"); nullptr and `error`
// when it cannot be reached or the driver refused the open.
std::unique_ptr<DeviceChannel> OpenSocketChannel(const std::string& runtimeDir, std::string_view devicePath,
                                                 std::string& error);

}  // namespace tcif
