// Calls on the machine's devices from another process, in the shape programs on the real system use:
// CreateFile opens a device by its link or interface link, DeviceIoControl and ReadFile send requests and wait
// for them, CloseHandle disconnects (the driver sees cleanup, then close). Underneath, a handle is one
// connection to the device's socket in the prefix's runtime folder (see host/device_server.h).
//
// DeviceFile is the same with requests kept apart from their replies, so a read can stay pending while control
// requests go on over the same handle. One thread uses a handle at a time.
//
// Memory a driver maps into the caller becomes this process's own (local_mappings.h): a DMA buffer's reply
// (0xC211E024) gives the address of the buffer mapped here, and a window's (0xC211E034) the address of a
// reserved range whose registers ReadMappedRegister and WriteMappedRegister reach. Requests naming such an
// address (0xC211E028, 0xC211E038) are sent with the driver's own address for it, and unmap it here once the
// driver has. A mapping that cannot be made here is given back to the driver, and the request fails.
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
inline constexpr std::uint32_t kStatusNotMapped = cvhost::kStatusNotMapped;
// What a request that mapped something gives when the mapping cannot be made in this process.
inline constexpr std::uint32_t kStatusNoMemory = 0xC0000017;
inline constexpr std::uint32_t kStatusUnsuccessful = 0xC0000001;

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

    // One of the machine's own mapping requests (device_wire.h) with the driver's address.
    std::optional<std::uint32_t> SubmitMapping(std::uint8_t kind, std::span<const std::uint8_t> input,
                                               std::uint32_t outputLength, std::string& error);

    // The machine's event wait (kWireEventWait): its reply comes with the next event reported on the device.
    std::optional<std::uint32_t> SubmitEventWait(std::string& error) {
        return SubmitMapping(cvhost::kWireEventWait, {}, cvhost::kEventReplyBytes, error);
    }

    // Memory a driver mapped into this process and named by an address anywhere inside it (a memory share of
    // device_wire.h), mapped here: where it starts here, the driver's address of its start and its length.
    // nullopt and `error` when the machine knows no such memory of this process or it cannot be mapped here.
    struct SharedMemory {
        std::uint64_t own = 0;
        std::uint64_t token = 0;
        std::size_t length = 0;
    };
    std::optional<SharedMemory> ShareMemory(std::uint64_t driverAddress, std::string& error);
    // Whether the reply of request `id` has already arrived (taken off the socket while waiting for another).
    bool HasReply(std::uint32_t id) const { return early_.count(id) != 0; }

    int NativeHandle() const { return fd_.get(); }
    ~DeviceFile();
    DeviceFile(const DeviceFile&) = delete;
    DeviceFile& operator=(const DeviceFile&) = delete;

private:
    explicit DeviceFile(cvhost::UniqueFd fd);
    std::optional<std::uint32_t> Submit(cvhost::DeviceRequest request, std::string& error);
    struct Received {
        cvhost::DeviceReply reply;
        cvhost::UniqueFd passed;  // the descriptor that came with the frame, if any
    };
    // The next reply frame off the socket; nullopt when the connection is gone or sent something broken.
    std::optional<Received> ReceiveReply();
    // Makes what a reply mapped into this process this process's own, or unmaps what it unmapped.
    void SettleMappings(const cvhost::DeviceRequest& request, IoResult& result, cvhost::UniqueFd passed);
    void MapBuffer(IoResult& result, cvhost::UniqueFd passed);
    void MapWindow(IoResult& result);
    void MapShared(IoResult& result, cvhost::UniqueFd passed);
    // Sends a request to give back what could not be mapped here, and waits for it.
    void GiveBack(std::uint32_t code, std::span<const std::uint8_t> input);

    cvhost::UniqueFd fd_;
    cvhost::StreamReader reader_;
    std::uint32_t nextId_ = 1;
    std::map<std::uint32_t, cvhost::DeviceRequest> outstanding_;  // without buffers; for the reply's checks
    std::map<std::uint32_t, std::uint64_t> unmapping_;            // own address a request unmaps on success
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

// A 32-bit register of a window the driver mapped into this process (0xC211E034), at this process's `address`:
// 4-byte aligned and inside the window, else kStatusNotMapped and nothing reaches the card. The machine does
// the access with the card's side effects. True when the status is a success.
bool ReadMappedRegister(HANDLE handle, std::uint64_t address, std::uint32_t& value, std::uint32_t& status);
bool WriteMappedRegister(HANDLE handle, std::uint64_t address, std::uint32_t value, std::uint32_t& status);

}  // namespace tvdevio
