// The audio socket's frames, "<runtime>/audio.sock" (AF_UNIX stream, mode 0600). One connection is one client
// of the stack: it lists the devices, claims one device, creates its pin with a format, sets its state, and
// hears the pin's position; disconnecting closes the pin and gives the device back.
//
// Every frame is a 16-byte header and a payload; every field little-endian:
//   0 magic   "CVAQ" (client to stack) or "CVAR" (stack to client)
//   4 kind    what the frame is (kinds below)
//   8 status  0, or a negative errno the stack answers with (the payload then is the reason, as text)
//  12 length  payload bytes, at most kMaxPayloadBytes
// The stack answers each request with one frame of the same kind; between them come Position frames, pushed
// once per period while a pin runs, and after every state change. A request that breaks a rule of the frame
// (magic, length, size of a kind's payload) gets an error reply (-EPROTO or -EMSGSIZE) and the connection ends.
//
// Payloads (u32 unless said):
//   List       request: none.  reply: device records, kDeviceRecordBytes each (at most kMaxDevices)
//   Claim      request: card, direction, name[64] (NUL-terminated).  reply: none
//   Open       request: channels, bits, rate, buffer frames, period frames.  reply: channels, bits, rate,
//              buffer bytes, period bytes, latency frames (how far the output lags the position); the buffer's
//              memory file rides on the reply's first byte (SCM_RIGHTS). The buffer is as long as asked: the pin's
//              own when it has that length, else the stack's ring in front of the pin
//   SetState   request: state (0 stop, 2 pause, 3 run).  reply: none
//   Commit     request: frames (u64), counted from the last stop: a playback client has written its stream's
//              frames up to there (at most a buffer beyond the position), a capture client has read them (at
//              most up to the position). No reply unless it is refused
//   Position   pushed: frames (u64, moved since the last stop), state, client xruns (u64), machine xruns (u64).
//              The xruns are counted since the pin was opened: client, each time the pin overtook the client (a
//              playback pin took frames not committed, a capture pin recorded over frames not read); machine,
//              the blocks the machine missed on the pin's channel pair. Their sum fits 64 bits. One with a
//              status ends the pin: -ENODEV when its card was removed (the payload says so), after which the
//              client holds no pin
// A device record: name[64], card, direction, range count (at most kMaxRanges), then kMaxRanges ranges of six
// u32 each (min channels, max channels, min bits, max bits, min rate, max rate).
#pragma once

#include "host/audio/audio_backend.h"
#include "host/audio/audio_format.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cvaudio {

inline constexpr std::uint32_t kRequestMagic = 0x51415643;  // "CVAQ"
inline constexpr std::uint32_t kReplyMagic = 0x52415643;    // "CVAR"
inline constexpr std::size_t kHeaderBytes = 16;
inline constexpr std::size_t kNameBytes = 64;
inline constexpr std::size_t kMaxRanges = 4;
inline constexpr std::size_t kDeviceRecordBytes = kNameBytes + 12 + kMaxRanges * 24;
inline constexpr std::size_t kMaxDevices = 256;
inline constexpr std::size_t kMaxPayloadBytes = kMaxDevices * kDeviceRecordBytes;
// The longest cyclic buffer and the shortest period a client may ask for.
inline constexpr std::uint32_t kMaxBufferBytes = 4u << 20;
inline constexpr std::uint32_t kMinPeriodFrames = 16;
// The most frames the output may lag a pin's position: a second at the highest rate.
inline constexpr std::uint32_t kMaxLatencyFrames = 768000;

enum class FrameKind : std::uint32_t { List = 1, Claim = 2, Open = 3, SetState = 4, Position = 5, Commit = 6 };

inline constexpr std::size_t kClaimBytes = 8 + kNameBytes;
inline constexpr std::size_t kOpenBytes = 20;
inline constexpr std::size_t kOpenReplyBytes = 24;
inline constexpr std::size_t kSetStateBytes = 4;
inline constexpr std::size_t kPositionBytes = 28;
inline constexpr std::size_t kCommitBytes = 8;

std::filesystem::path AudioSocketPath(const std::filesystem::path& runtimeDir);

struct FrameHeader {
    std::uint32_t magic = kRequestMagic;
    FrameKind kind = FrameKind::List;
    std::int32_t status = 0;
    std::uint32_t length = 0;
};
std::array<std::uint8_t, kHeaderBytes> EncodeHeader(const FrameHeader& header);
// A header with `magic` and a length within bounds; nullopt, the errno to answer with and `error` otherwise.
std::optional<FrameHeader> ParseHeader(std::span<const std::uint8_t, kHeaderBytes> bytes, std::uint32_t magic,
                                       int& code, std::string& error);
// The header and payload as one frame.
std::vector<std::uint8_t> EncodeFrame(const FrameHeader& header, std::span<const std::uint8_t> payload);
// A reply of `kind` with status `code` (negative) and `reason` as its payload.
std::vector<std::uint8_t> EncodeError(FrameKind kind, int code, const std::string& reason);

struct DeviceKey {
    int card = 0;
    Direction direction = Direction::Playback;
    std::string name;
    bool operator<(const DeviceKey& other) const;
    bool operator==(const DeviceKey&) const = default;
};
std::string DescribeDevice(const DeviceKey& key);  // "Corvel MK 1-2 of card 0 (playback)"

struct OpenRequest {
    PcmFormat format;
    BufferRequest buffer;
};
struct OpenReply {
    PcmFormat format;
    std::uint32_t bufferBytes = 0;
    std::uint32_t periodBytes = 0;
    std::uint32_t latencyFrames = 0;  // frames between the position and what the output plays
};
struct Position {
    std::uint64_t frames = 0;
    PinState state = PinState::Stop;
    std::uint64_t clientXruns = 0;   // the pin overtook its client
    std::uint64_t machineXruns = 0;  // blocks the machine missed on the pin's pair

    std::uint64_t Xruns() const { return clientXruns + machineXruns; }
    bool operator==(const Position&) const = default;
};

// Encoders never fail for what the stack itself makes; decoders check every field's size and range and give
// nullopt with `error` for a payload that is not the kind's.
std::vector<std::uint8_t> EncodeDevices(const std::vector<DeviceInfo>& devices);
std::optional<std::vector<DeviceInfo>> DecodeDevices(std::span<const std::uint8_t> payload, std::string& error);
std::vector<std::uint8_t> EncodeClaim(const DeviceKey& key);
std::optional<DeviceKey> DecodeClaim(std::span<const std::uint8_t> payload, std::string& error);
std::vector<std::uint8_t> EncodeOpen(const OpenRequest& request);
std::optional<OpenRequest> DecodeOpen(std::span<const std::uint8_t> payload, std::string& error);
std::vector<std::uint8_t> EncodeOpenReply(const OpenReply& reply);
std::optional<OpenReply> DecodeOpenReply(std::span<const std::uint8_t> payload, std::string& error);
std::vector<std::uint8_t> EncodeSetState(PinState state);
std::optional<PinState> DecodeSetState(std::span<const std::uint8_t> payload, std::string& error);
std::vector<std::uint8_t> EncodeCommit(std::uint64_t frames);
std::optional<std::uint64_t> DecodeCommit(std::span<const std::uint8_t> payload, std::string& error);
std::vector<std::uint8_t> EncodePosition(const Position& position);
std::optional<Position> DecodePosition(std::span<const std::uint8_t> payload, std::string& error);

}  // namespace cvaudio
