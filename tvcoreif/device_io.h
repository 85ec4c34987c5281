// Calls on the machine's devices from another process, in the shape programs on the real system use:
// CreateFile opens a device by its link or interface link, DeviceIoControl and ReadFile send requests and wait
// for them, CloseHandle disconnects (the driver sees cleanup, then close). Underneath, a handle is one
// connection to the device's socket in the prefix's runtime folder (see host/device_server.h).
//
// DeviceFile is the same with requests kept apart from their replies, so a read can stay pending while control
// requests go on over the same handle. One thread uses a handle at a time.
#pragma once

#include "host/device_wire.h"
#include "host/unique_fd.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tvdevio {

// A status the transport itself gives when it cannot reach the driver (the NTSTATUS of the same meaning).
inline constexpr std::uint32_t kStatusNoSuchDevice = 0xC000000E;   // no socket for the name: no machine or device
inline constexpr std::uint32_t kStatusConnectionLost = 0xC000020C; // the machine went away mid-request
inline constexpr std::uint32_t kStatusInvalidParameter = 0xC000000D;

struct IoResult {
    std::uint32_t status = 0;
    std::uint64_t information = 0;
    std::vector<std::uint8_t> output;
};

class DeviceFile {
public:
    // Connects and waits for the create's status. nullptr when the device cannot be reached or the create
    // failed; `status` says which (the driver's status, or one of the above) and `error` says it in words.
    static std::unique_ptr<DeviceFile> Open(const std::filesystem::path& runtimeDir, std::string_view devicePath,
                                            std::uint32_t& status, std::string& error);

    // Sends a request and returns its id at once; nullopt and `error` when it breaks a rule of the wire or the
    // connection is gone. For direct codes `output` is the caller's buffer as it stands (outputLength bytes);
    // leave it empty otherwise.
    std::optional<std::uint32_t> SubmitControl(std::uint32_t code, std::span<const std::uint8_t> input,
                                               std::uint32_t outputLength, std::span<const std::uint8_t> output,
                                               std::string& error);
    std::optional<std::uint32_t> SubmitRead(std::uint32_t length, std::string& error);
    std::optional<std::uint32_t> SubmitWrite(std::span<const std::uint8_t> data, std::string& error);
    // Waits for the reply of request `id`; replies of other requests that arrive first are kept for their own
    // Wait. A lost connection gives kStatusConnectionLost.
    IoResult Wait(std::uint32_t id);

    int NativeHandle() const { return fd_.get(); }

private:
    explicit DeviceFile(cvhost::UniqueFd fd) : fd_(std::move(fd)), reader_(fd_.get()) {}
    std::optional<std::uint32_t> Submit(cvhost::DeviceRequest request, std::string& error);
    // The next reply frame off the socket; nullopt when the connection is gone or sent something broken.
    std::optional<cvhost::DeviceReply> ReceiveReply();

    cvhost::UniqueFd fd_;
    cvhost::StreamReader reader_;
    std::uint32_t nextId_ = 1;
    std::map<std::uint32_t, cvhost::DeviceRequest> outstanding_;  // without buffers; for the reply's checks
    std::map<std::uint32_t, IoResult> early_;
    bool lost_ = false;
};

using HANDLE = DeviceFile*;

// nullptr on failure, with `status` and `error` as DeviceFile::Open gives them.
HANDLE CreateFile(const std::filesystem::path& runtimeDir, std::string_view devicePath, std::uint32_t& status,
                  std::string& error);
// The request's status; `output` holds what the driver returned (direct codes: the whole buffer, sent as it
// stands and written back; buffered codes: the first `bytesReturned` bytes). True when the status is a success.
bool DeviceIoControl(HANDLE handle, std::uint32_t code, std::span<const std::uint8_t> input,
                     std::span<std::uint8_t> output, std::uint32_t& bytesReturned, std::uint32_t& status);
bool ReadFile(HANDLE handle, std::span<std::uint8_t> buffer, std::uint32_t& bytesRead, std::uint32_t& status);
// Disconnects; the driver's cleanup and close follow.
void CloseHandle(HANDLE handle);

}  // namespace tvdevio
