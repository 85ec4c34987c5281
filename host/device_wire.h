// The framed request and reply that carry one device request over a device socket (see device_server.h).
// Every field is little-endian and read byte by byte, and every length is checked against the limits below
// before a single body byte is read, so a peer can neither make the other side allocate without end nor reach
// outside a frame.
//
// Request: a 28-byte header, then the input bytes, then (direct control codes only) the caller's output buffer
//   0 magic "CVRQ"   4 id   8 major function (u8), three zero bytes   12 control code (0 for read and write)
//   16 input length   20 output length   24 output bytes carried (0, or the output length for direct codes)
// Reply: a 24-byte header, then the output bytes
//   0 magic "CVRP"   4 id   8 status   12 information (u64: the byte count)   20 output bytes carried
// A successful reply to 0xC211E024 (DMA buffer allocation) or to a memory share (below) carries the memory file
// as a descriptor (SCM_RIGHTS) attached to the reply's first byte; the frame's bytes are the same as without it.
// No other frame carries a descriptor, in either direction.
//
// Carried output: a direct control code lets the driver write straight into the caller's buffer, so the whole
// output buffer travels back whatever byte count the driver reports; a buffered code, a read or a write gives
// back the first `information` bytes (at most the output length).
#pragma once

#include "host/unique_fd.h"

#include <array>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cvhost {

inline constexpr std::uint32_t kRequestMagic = 0x51525643;  // "CVRQ"
inline constexpr std::uint32_t kReplyMagic = 0x50525643;    // "CVRP"
inline constexpr std::size_t kRequestHeaderBytes = 28;
inline constexpr std::size_t kReplyHeaderBytes = 24;
// No request of the driver comes near this; it bounds what one frame may make the other side hold.
inline constexpr std::uint32_t kMaxDeviceBufferBytes = 16u << 20;

// The major functions a device socket carries; create and close are the connection itself.
inline constexpr std::uint8_t kWireRead = 0x03;
inline constexpr std::uint8_t kWireWrite = 0x04;
inline constexpr std::uint8_t kWireDeviceControl = 0x0E;

// The machine's own request kinds, for what a driver mapped into the caller (no driver sees them; control code
// 0, nothing carried). Addresses are the ones the driver reported, in the kernel's view of the caller.
// - mapped register read: input u64 address (4-byte aligned, inside a register window the driver mapped into
//   the caller's process), output length 4: the register's value;
// - mapped register write: input u64 address, u32 value; output length 0;
// - mapping query: input u64 address where a mapping of the caller's process starts; output length 8: its
//   length in bytes (u64).
// An address that is not what the request needs is answered with kStatusNotMapped and reaches no device.
inline constexpr std::uint8_t kWireMappedRegisterRead = 0xF0;
inline constexpr std::uint8_t kWireMappedRegisterWrite = 0xF1;
inline constexpr std::uint8_t kWireMappingQuery = 0xF2;
// - memory share: input u64 any address inside a memory mapping of the caller's process (a driver that maps
//   memory for a control protocol hands out addresses inside it); output length 16: u64 the address where that
//   mapping starts, u64 its length. The reply carries the memory file, which the caller maps itself.
inline constexpr std::uint8_t kWireMappingShare = 0xF4;
inline constexpr std::uint32_t kMappingShareReplyBytes = 16;
// The longest memory a client maps for a share: a card's 1 MiB ring with room to spare.
inline constexpr std::uint64_t kMaxSharedMemoryBytes = 64u << 20;
inline constexpr std::uint32_t kStatusNotMapped = 0xC0000141;  // STATUS_INVALID_ADDRESS

// The machine's event wait, as a handle registered for its device's notifications would get them: control code
// 0, no input, output length kEventReplyBytes. The first wait on a file starts listening to the custom
// notifications reported on the file's device (its physical device, at the bottom of its stack); from then on
// every event queues for the file (the last kMaxQueuedEvents; older ones are dropped and counted) and each wait
// takes the oldest, or stays pending until one comes or the file is closed. One wait at a time per file.
// Reply output: 16 bytes event GUID, u32 data length (at most kMaxEventDataBytes), u32 events dropped before this
// one, then the data. Refused with kStatusNoEvents for a file not on a device stack with a physical device (a
// control device) and kStatusWaitPending for a second wait while one is pending.
inline constexpr std::uint8_t kWireEventWait = 0xF3;
inline constexpr std::uint32_t kMaxEventDataBytes = 64;
inline constexpr std::uint32_t kEventReplyBytes = 24 + kMaxEventDataBytes;
inline constexpr std::size_t kMaxQueuedEvents = 64;
inline constexpr std::uint32_t kStatusNoEvents = 0xC00000BB;     // STATUS_NOT_SUPPORTED
inline constexpr std::uint32_t kStatusWaitPending = 0xC0000184;  // STATUS_INVALID_DEVICE_STATE

// The direct card requests whose replies name memory mapped into the caller, and where the address is.
inline constexpr std::uint32_t kCodeBufferAllocate = 0xC211E024;  // output offset 12; the reply carries the fd
inline constexpr std::uint32_t kCodeBufferFree = 0xC211E028;      // input offset 12
inline constexpr std::uint32_t kCodeWindowMap = 0xC211E034;       // output offset 0
inline constexpr std::uint32_t kCodeWindowUnmap = 0xC211E038;     // input offset 0
inline constexpr std::size_t kBufferAddressOffset = 12;
inline constexpr std::size_t kBufferSizeOffset = 8;

// Direct control codes (in-direct and out-direct) hand the caller's output buffer to the driver.
constexpr bool CarriesOutputBuffer(std::uint32_t controlCode) {
    const std::uint32_t method = controlCode & 3;
    return method == 1 || method == 2;
}

struct DeviceRequest {
    std::uint32_t id = 0;
    std::uint8_t major = kWireDeviceControl;
    std::uint32_t controlCode = 0;
    std::vector<std::uint8_t> input;
    std::uint32_t outputLength = 0;
    // The caller's output buffer as it stands (direct codes only; outputLength bytes).
    std::vector<std::uint8_t> output;

    bool operator==(const DeviceRequest&) const = default;
};

// An event as an event wait's reply carries it.
struct WaitedEvent {
    std::array<std::uint8_t, 16> guid{};
    std::uint32_t dropped = 0;  // events lost before this one
    std::vector<std::uint8_t> data;

    bool operator==(const WaitedEvent&) const = default;
};
// The reply output of an event wait (data cut to kMaxEventDataBytes), and back; nullopt for output that is not
// one event.
std::vector<std::uint8_t> EncodeWaitedEvent(const WaitedEvent& event);
std::optional<WaitedEvent> DecodeWaitedEvent(std::span<const std::uint8_t> output);

struct DeviceReply {
    std::uint32_t id = 0;
    std::uint32_t status = 0;
    std::uint64_t information = 0;
    std::vector<std::uint8_t> output;

    bool operator==(const DeviceReply&) const = default;
};

// What a header says about the body that follows it.
struct DeviceRequestHeader {
    DeviceRequest request;  // without its input and output bytes
    std::uint32_t inputLength = 0;
    std::uint32_t carriedOutput = 0;
    std::size_t BodyBytes() const { return std::size_t{inputLength} + carriedOutput; }
};
struct DeviceReplyHeader {
    DeviceReply reply;  // without its output bytes
    std::uint32_t carriedOutput = 0;
};

// A frame that breaks a rule gives nullopt and `error` says which rule.
std::optional<DeviceRequestHeader> ParseRequestHeader(std::span<const std::uint8_t, kRequestHeaderBytes> bytes,
                                                std::string& error);
// `body` must be BodyBytes() long; fills the request's input and output.
DeviceRequest CompleteRequest(DeviceRequestHeader header, std::span<const std::uint8_t> body);
std::optional<DeviceReplyHeader> ParseReplyHeader(std::span<const std::uint8_t, kReplyHeaderBytes> bytes,
                                            std::string& error);

// A request that breaks a rule (see ParseRequestHeader) gives an empty frame and `error`.
std::vector<std::uint8_t> EncodeRequest(const DeviceRequest& request, std::string& error);
std::vector<std::uint8_t> EncodeReply(const DeviceReply& reply);

// The reply's output bytes for a request: the whole buffer after the driver for a direct code, else the first
// `information` bytes, never more than the output length.
std::vector<std::uint8_t> ReturnedOutput(const DeviceRequest& request, std::uint64_t information,
                                         std::span<const std::uint8_t> bufferAfter);

// Reads a stream socket's frames with as few system calls as the peer's writes allow: what one receive brings
// beyond the bytes asked for waits in the buffer for the next Read.
//
// Descriptors passed along (SCM_RIGHTS) are kept with the stream offset where the receive that brought them
// ended. A sender attaches a descriptor to the first byte of the frame it belongs to, and a receive never goes
// past the bytes that carried one, so that offset lies inside the frame: a descriptor belongs to the frame
// [begin, end) with begin < offset <= end.
class StreamReader {
public:
    explicit StreamReader(int fd) : fd_(fd), buffer_(kBufferBytes) {}
    // Exactly `length` bytes into `out`; false at the end of the stream or on an error.
    bool Read(std::uint8_t* out, std::size_t length);
    // The stream offset of the next byte Read gives.
    std::uint64_t Position() const { return position_; }
    // The descriptor that came with the frame at [begin, end), if any; the caller owns it.
    UniqueFd TakeFd(std::uint64_t begin, std::uint64_t end);
    // Closes the descriptors that came with bytes before `end`; how many there were.
    std::size_t DropFdsBefore(std::uint64_t end);
    bool HasFds() const { return !fds_.empty(); }

private:
    static constexpr std::size_t kBufferBytes = 64 * 1024;
    struct Passed {
        std::uint64_t end;
        UniqueFd fd;
    };
    // One receive into `into`; false at the end of the stream or on an error.
    bool Receive(std::uint8_t* into, std::size_t capacity, std::size_t& got);

    int fd_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0, end_ = 0;
    std::uint64_t received_ = 0;  // stream bytes received
    std::uint64_t position_ = 0;  // stream bytes handed out
    std::deque<Passed> fds_;
};

// Where the machine serves a device: "<runtime>/dev-<16 hex digits>.sock", named by a hash of the kernel path
// (interface links are far longer than a socket path may be). Kernel names are not case-sensitive, and
// "\\.\X", "\DosDevices\X" and "\??\X" name the same link, so all of them give the same socket.
std::string CanonicalDevicePath(std::string_view kernelPath);
std::filesystem::path DeviceSocketPath(const std::filesystem::path& runtimeDir, std::string_view kernelPath);

}  // namespace cvhost
