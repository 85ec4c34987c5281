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
//
// Carried output: a direct control code lets the driver write straight into the caller's buffer, so the whole
// output buffer travels back whatever byte count the driver reports; a buffered code, a read or a write gives
// back the first `information` bytes (at most the output length).
#pragma once

#include <cstddef>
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
class StreamReader {
public:
    explicit StreamReader(int fd) : fd_(fd), buffer_(kBufferBytes) {}
    // Exactly `length` bytes into `out`; false at the end of the stream or on an error.
    bool Read(std::uint8_t* out, std::size_t length);

private:
    static constexpr std::size_t kBufferBytes = 64 * 1024;
    int fd_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0, end_ = 0;
};

// Where the machine serves a device: "<runtime>/dev-<16 hex digits>.sock", named by a hash of the kernel path
// (interface links are far longer than a socket path may be). Kernel names are not case-sensitive, and
// "\\.\X", "\DosDevices\X" and "\??\X" name the same link, so all of them give the same socket.
std::string CanonicalDevicePath(std::string_view kernelPath);
std::filesystem::path DeviceSocketPath(const std::filesystem::path& runtimeDir, std::string_view kernelPath);

}  // namespace cvhost
