/*
 * Encodes and decodes the audio socket's frames. Each frame is a header of four little-endian
 * 32-bit words (magic, kind, status, payload length) followed by a payload whose layout is fixed
 * for its kind. Encoders append fields with PutU32, PutU64 and PutName. Each decoder first checks
 * the payload size through SizeIs, or for device lists checks for a whole number of records, so
 * the unchecked Get helpers stay inside the span. It then checks the values and returns nullopt
 * with an error text on any failure. Names travel in fixed fields of kNameBytes that end in at
 * least one NUL, and 64-bit numbers travel as two words, low word first.
 */
#include "host/audio/audio_wire.h"

#include <cerrno>
#include <cstring>
#include <tuple>

namespace cvaudio {
namespace {

// Little-endian whatever the host's byte order: 0x01020304 goes out as 04 03 02 01.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
// No bounds check: the caller makes sure at + 4 lies within the span.
std::uint32_t GetU32(std::span<const std::uint8_t> in, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t{in[at + i]} << (8 * i);
    return value;
}
// Low word first, so the eight bytes are the whole value in little-endian order.
void PutU64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    PutU32(out, static_cast<std::uint32_t>(value));
    PutU32(out, static_cast<std::uint32_t>(value >> 32));
}
std::uint64_t GetU64(std::span<const std::uint8_t> in, std::size_t at) {
    return GetU32(in, at) | (std::uint64_t{GetU32(in, at + 4)} << 32);
}
// The field is always kNameBytes long and ends in at least one NUL. A longer name is cut to
// kNameBytes - 1 bytes, and a shorter one is padded with zeros; for example, a 5-byte name is
// followed by kNameBytes - 5 zeros.
void PutName(std::vector<std::uint8_t>& out, const std::string& name) {
    const std::size_t length = std::min(name.size(), kNameBytes - 1);
    out.insert(out.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(length));
    out.insert(out.end(), kNameBytes - length, 0);
}
// The NUL-terminated name of a field; nullopt when it has no NUL or is empty.
std::optional<std::string> GetName(std::span<const std::uint8_t> in, std::size_t at) {
    const auto* begin = reinterpret_cast<const char*>(in.data() + at);
    // strnlen stops at kNameBytes, so a field with no NUL is not read past; the caller makes sure
    // at + kNameBytes lies within the span.
    const std::size_t length = ::strnlen(begin, kNameBytes);
    if (length == 0 || length == kNameBytes) return std::nullopt;
    return std::string(begin, length);
}
// Only an exact size passes, and the message names both the size given and the size wanted.
bool SizeIs(std::span<const std::uint8_t> payload, std::size_t want, const char* what, std::string& error) {
    if (payload.size() == want) return true;
    error = std::string("a ") + what + " payload of " + std::to_string(payload.size()) + " bytes; it takes " +
            std::to_string(want);
    return false;
}
std::optional<Direction> GetDirection(std::uint32_t value) {
    if (value > 1) return std::nullopt;
    return static_cast<Direction>(value);
}

}  // namespace

std::filesystem::path AudioSocketPath(const std::filesystem::path& runtimeDir) { return runtimeDir / "audio.sock"; }

// Words in this order: magic, kind, status, length; the signed status is sent as its
// two's-complement bits.
std::array<std::uint8_t, kHeaderBytes> EncodeHeader(const FrameHeader& header) {
    std::vector<std::uint8_t> bytes;
    PutU32(bytes, header.magic);
    PutU32(bytes, static_cast<std::uint32_t>(header.kind));
    PutU32(bytes, static_cast<std::uint32_t>(header.status));
    PutU32(bytes, header.length);
    std::array<std::uint8_t, kHeaderBytes> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// The caller passes the magic it expects, so the same parser checks any magic. `code` receives the
// errno-style status to put in an error frame.
std::optional<FrameHeader> ParseHeader(std::span<const std::uint8_t, kHeaderBytes> bytes, std::uint32_t magic,
                                       int& code, std::string& error) {
    FrameHeader header;
    header.magic = GetU32(bytes, 0);
    const std::uint32_t kind = GetU32(bytes, 4);
    // Read back as signed, so a negative code such as -ENODEV survives the round trip.
    header.status = static_cast<std::int32_t>(GetU32(bytes, 8));
    header.length = GetU32(bytes, 12);
    if (header.magic != magic) {
        code = -EPROTO;
        error = "not an audio frame (bad magic)";
        return std::nullopt;
    }
    // Any value from List to Commit inclusive is accepted as a kind.
    if (kind < static_cast<std::uint32_t>(FrameKind::List) || kind > static_cast<std::uint32_t>(FrameKind::Commit)) {
        code = -EPROTO;
        error = "unknown frame kind " + std::to_string(kind);
        return std::nullopt;
    }
    // A header can never announce a payload larger than kMaxPayloadBytes.
    if (header.length > kMaxPayloadBytes) {
        code = -EMSGSIZE;
        error = "a payload of " + std::to_string(header.length) + " bytes; at most " +
                std::to_string(kMaxPayloadBytes) + " are taken";
        return std::nullopt;
    }
    header.kind = static_cast<FrameKind>(kind);
    return header;
}

std::vector<std::uint8_t> EncodeFrame(const FrameHeader& header, std::span<const std::uint8_t> payload) {
    FrameHeader sized = header;
    // The length always comes from the payload, whatever header.length held.
    sized.length = static_cast<std::uint32_t>(payload.size());
    const auto head = EncodeHeader(sized);
    std::vector<std::uint8_t> frame(head.begin(), head.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::vector<std::uint8_t> EncodeError(FrameKind kind, int code, const std::string& reason) {
    // The reason is cut to at most 1024 bytes. The code travels in the header's status, and the
    // payload is the text alone, with no NUL.
    const std::string text = reason.substr(0, 1024);
    return EncodeFrame({kReplyMagic, kind, code, 0},
                       std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool DeviceKey::operator<(const DeviceKey& other) const {
    // Orders by card, then direction, then name, so keys that differ only in name stay distinct in
    // ordered containers.
    return std::tie(card, direction, name) < std::tie(other.card, other.direction, other.name);
}

std::string DescribeDevice(const DeviceKey& key) {
    return key.name + " of card " + std::to_string(key.card) + " (" + DirectionName(key.direction) + ")";
}

std::vector<std::uint8_t> EncodeDevices(const std::vector<DeviceInfo>& devices) {
    std::vector<std::uint8_t> out;
    // At most kMaxDevices records are written, and later devices are dropped, as are ranges beyond
    // kMaxRanges.
    for (std::size_t d = 0; d < devices.size() && d < kMaxDevices; ++d) {
        const DeviceInfo& device = devices[d];
        PutName(out, device.name);
        PutU32(out, static_cast<std::uint32_t>(device.card));
        PutU32(out, static_cast<std::uint32_t>(device.direction));
        const std::size_t count = std::min(device.ranges.size(), kMaxRanges);
        PutU32(out, static_cast<std::uint32_t>(count));
        // All kMaxRanges slots are written, with unused ones as zeros, so every record has the
        // same size whatever its count. For example, a device with 2 ranges still carries
        // kMaxRanges * 24 bytes of ranges after its card, direction and count.
        for (std::size_t r = 0; r < kMaxRanges; ++r) {
            const FormatRange range = r < count ? device.ranges[r] : FormatRange{0, 0, 0, 0, 0, 0};
            for (std::uint32_t v : {range.minChannels, range.maxChannels, range.minBits, range.maxBits,
                                    range.minRate, range.maxRate}) {
                PutU32(out, v);
            }
        }
    }
    return out;
}

std::optional<std::vector<DeviceInfo>> DecodeDevices(std::span<const std::uint8_t> payload, std::string& error) {
    // An empty payload passes and yields an empty list. A size that is not a whole number of
    // records, or that holds more than kMaxDevices records, is refused.
    if (payload.size() % kDeviceRecordBytes != 0 || payload.size() / kDeviceRecordBytes > kMaxDevices) {
        error = "a device list of " + std::to_string(payload.size()) + " bytes is not whole records";
        return std::nullopt;
    }
    std::vector<DeviceInfo> devices;
    for (std::size_t at = 0; at < payload.size(); at += kDeviceRecordBytes) {
        const auto record = payload.subspan(at, kDeviceRecordBytes);
        DeviceInfo device;
        const std::optional<std::string> name = GetName(record, 0);
        const std::uint32_t card = GetU32(record, kNameBytes);
        const std::optional<Direction> direction = GetDirection(GetU32(record, kNameBytes + 4));
        const std::uint32_t count = GetU32(record, kNameBytes + 8);
        // The card must lie within 0..255 and the count must not exceed kMaxRanges; the zero slots
        // after the count are not read.
        if (!name || card > 255 || !direction || count > kMaxRanges) {
            error = "device record " + std::to_string(at / kDeviceRecordBytes) + " is malformed";
            return std::nullopt;
        }
        device.name = *name;
        device.card = static_cast<int>(card);
        device.direction = *direction;
        for (std::uint32_t r = 0; r < count; ++r) {
            // Ranges start after the name and the three words, and each takes six words, so range
            // 1 starts at kNameBytes + 36.
            const std::size_t base = kNameBytes + 12 + r * 24;
            device.ranges.push_back({GetU32(record, base), GetU32(record, base + 4), GetU32(record, base + 8),
                                     GetU32(record, base + 12), GetU32(record, base + 16), GetU32(record, base + 20)});
        }
        devices.push_back(std::move(device));
    }
    return devices;
}

std::vector<std::uint8_t> EncodeClaim(const DeviceKey& key) {
    std::vector<std::uint8_t> out;
    // A claim puts card and direction before the name, the reverse of the order in a device
    // record.
    PutU32(out, static_cast<std::uint32_t>(key.card));
    PutU32(out, static_cast<std::uint32_t>(key.direction));
    PutName(out, key.name);
    return out;
}

std::optional<DeviceKey> DecodeClaim(std::span<const std::uint8_t> payload, std::string& error) {
    if (!SizeIs(payload, kClaimBytes, "claim", error)) return std::nullopt;
    const std::uint32_t card = GetU32(payload, 0);
    const std::optional<Direction> direction = GetDirection(GetU32(payload, 4));
    const std::optional<std::string> name = GetName(payload, 8);
    if (card > 255 || !direction || !name) {
        // Only the first problem found is reported, checked in the order name, card, direction.
        error = !name ? "the device name is empty or not terminated"
                      : card > 255 ? "card " + std::to_string(card) + " is out of range" : "an unknown direction";
        return std::nullopt;
    }
    return DeviceKey{static_cast<int>(card), *direction, *name};
}

std::vector<std::uint8_t> EncodeOpen(const OpenRequest& request) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t v : {request.format.channels, request.format.bits, request.format.rate, request.buffer.frames,
                            request.buffer.periodFrames}) {
        PutU32(out, v);
    }
    return out;
}

std::optional<OpenRequest> DecodeOpen(std::span<const std::uint8_t> payload, std::string& error) {
    if (!SizeIs(payload, kOpenBytes, "open", error)) return std::nullopt;
    OpenRequest request;
    request.format = {GetU32(payload, 0), GetU32(payload, 4), GetU32(payload, 8)};
    request.buffer = {GetU32(payload, 12), GetU32(payload, 16)};
    if (std::string problem = FormatProblem(request.format); !problem.empty()) {
        error = "the stack carries no stream of " + problem;
        return std::nullopt;
    }
    // Worked in 64 bits so that frames times frame bytes cannot wrap before it is compared with
    // kMaxBufferBytes.
    const std::uint64_t bufferBytes = std::uint64_t{request.buffer.frames} * request.format.FrameBytes();
    // A buffer must hold two whole periods: with periods of P frames, a buffer of 2P frames passes
    // and one of 2P - 1 is refused.
    if (request.buffer.periodFrames < kMinPeriodFrames || request.buffer.frames < 2 * request.buffer.periodFrames ||
        bufferBytes > kMaxBufferBytes) {
        error = "a buffer of " + std::to_string(request.buffer.frames) + " frames in periods of " +
                std::to_string(request.buffer.periodFrames) + "; a buffer holds at least two periods of at least " +
                std::to_string(kMinPeriodFrames) + " frames and at most " + std::to_string(kMaxBufferBytes) +
                " bytes";
        return std::nullopt;
    }
    return request;
}

std::vector<std::uint8_t> EncodeOpenReply(const OpenReply& reply) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t v : {reply.format.channels, reply.format.bits, reply.format.rate, reply.bufferBytes,
                            reply.periodBytes, reply.latencyFrames}) {
        PutU32(out, v);
    }
    return out;
}

std::optional<OpenReply> DecodeOpenReply(std::span<const std::uint8_t> payload, std::string& error) {
    if (!SizeIs(payload, kOpenReplyBytes, "open reply", error)) return std::nullopt;
    OpenReply reply;
    reply.format = {GetU32(payload, 0), GetU32(payload, 4), GetU32(payload, 8)};
    reply.bufferBytes = GetU32(payload, 12);
    reply.periodBytes = GetU32(payload, 16);
    reply.latencyFrames = GetU32(payload, 20);
    // The format is checked first: a frame of no bytes divides nothing.
    if (!FormatProblem(reply.format).empty()) {
        error = "the stack's pin has a format that does not add up";
        return std::nullopt;
    }
    const std::uint32_t frame = reply.format.FrameBytes();
    // Every size must be whole frames, and a zero buffer or period is refused. The period may not
    // exceed the buffer, and the latency may not exceed kMaxLatencyFrames.
    if (reply.bufferBytes == 0 || reply.bufferBytes > kMaxBufferBytes || reply.bufferBytes % frame != 0 ||
        reply.periodBytes == 0 || reply.periodBytes % frame != 0 || reply.periodBytes > reply.bufferBytes ||
        reply.latencyFrames > kMaxLatencyFrames) {
        error = "the stack's pin has a format or buffer that does not add up";
        return std::nullopt;
    }
    return reply;
}

std::vector<std::uint8_t> EncodeSetState(PinState state) {
    std::vector<std::uint8_t> out;
    PutU32(out, static_cast<std::uint32_t>(state));
    return out;
}

std::optional<PinState> DecodeSetState(std::span<const std::uint8_t> payload, std::string& error) {
    if (!SizeIs(payload, kSetStateBytes, "state", error)) return std::nullopt;
    const std::uint32_t value = GetU32(payload, 0);
    // A client may not set 1 or any value above 3.
    if (value != 0 && value != 2 && value != 3) {
        error = "state " + std::to_string(value) + "; a client sets 0 (stop), 2 (pause) or 3 (run)";
        return std::nullopt;
    }
    return static_cast<PinState>(value);
}

std::vector<std::uint8_t> EncodeCommit(std::uint64_t frames) {
    std::vector<std::uint8_t> out;
    // The same eight-byte little-endian layout that PutU64 writes.
    PutU32(out, static_cast<std::uint32_t>(frames));
    PutU32(out, static_cast<std::uint32_t>(frames >> 32));
    return out;
}

std::optional<std::uint64_t> DecodeCommit(std::span<const std::uint8_t> payload, std::string& error) {
    if (!SizeIs(payload, kCommitBytes, "commit", error)) return std::nullopt;
    // Any 64-bit count is accepted here; its bounds are left to the receiver.
    return GetU32(payload, 0) | (std::uint64_t{GetU32(payload, 4)} << 32);
}

std::vector<std::uint8_t> EncodePosition(const Position& position) {
    // Frames sit at byte 0, state at 8, client xruns at 12 and machine xruns at 20, 28 bytes in
    // all.
    std::vector<std::uint8_t> out;
    PutU64(out, position.frames);
    PutU32(out, static_cast<std::uint32_t>(position.state));
    PutU64(out, position.clientXruns);
    PutU64(out, position.machineXruns);
    return out;
}

std::optional<Position> DecodePosition(std::span<const std::uint8_t> payload, std::string& error) {
    if (!SizeIs(payload, kPositionBytes, "position", error)) return std::nullopt;
    const std::uint32_t state = GetU32(payload, 8);
    // All four states, 0 to 3, are accepted here, unlike in a client's SetState.
    if (state > 3) {
        error = "a position with state " + std::to_string(state);
        return std::nullopt;
    }
    Position position{GetU64(payload, 0), static_cast<PinState>(state), GetU64(payload, 12), GetU64(payload, 20)};
    // The two counts must add up without overflow, so a reader can sum them; for example, a
    // clientXruns of UINT64_MAX with one machine xrun is refused.
    if (position.clientXruns > UINT64_MAX - position.machineXruns) {
        error = "a position whose xruns add up to more than 64 bits";
        return std::nullopt;
    }
    return position;
}

const char* PinStateName(PinState state) {
    switch (state) {
    case PinState::Stop: return "stop";
    case PinState::Acquire: return "acquire";
    case PinState::Pause: return "pause";
    case PinState::Run: return "run";
    }
    // Reached only by a value outside the four named states, such as one cast from an unchecked
    // number.
    return "?";
}

}  // namespace cvaudio
