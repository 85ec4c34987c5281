/*
 * Encodes and decodes the frames sent over device sockets: fixed-size little-endian request and
 * reply headers, followed by input and carried output bytes, and the payload of a waited event.
 * CheckShape runs both in ParseRequestHeader on the server and in EncodeRequest on the client, so
 * each side rejects what the other would. StreamReader buffers socket reads and tags each passed
 * descriptor with the byte count received when it arrived, so callers can tie descriptors to
 * frames. CanonicalDevicePath and DeviceSocketPath give every spelling of one device the same key
 * and socket file.
 */
#include "host/device_wire.h"

#include "host/socket_io.h"
#include "shared/le.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <cstdio>

namespace cvhost {

namespace {

using cvwire::LoadU32;
using cvwire::LoadU64;

// Frames are built by appending each field in wire order.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    std::uint8_t bytes[4];
    cvwire::StoreU32(std::span<std::uint8_t, 4>(bytes), value);
    out.insert(out.end(), bytes, bytes + 4);
}

void PutU64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    std::uint8_t bytes[8];
    cvwire::StoreU64(std::span<std::uint8_t, 8>(bytes), value);
    out.insert(out.end(), bytes, bytes + 8);
}

template <std::size_t N>
std::uint32_t U32At(std::span<const std::uint8_t, N> bytes, std::size_t offset) {
    return LoadU32(std::span<const std::uint8_t, 4>(bytes.data() + offset, 4));
}

// The one set of rules both sides hold a request to.
bool CheckShape(std::uint8_t major, std::uint32_t controlCode, std::uint32_t inputLength,
                std::uint32_t outputLength, std::uint32_t carriedOutput, std::string& error) {
    // The length limit applies before the per-major rules, whatever the major.
    if (inputLength > kMaxDeviceBufferBytes || outputLength > kMaxDeviceBufferBytes) {
        error = "buffer longer than " + std::to_string(kMaxDeviceBufferBytes) + " bytes";
        return false;
    }
    switch (major) {
        case kWireRead:
            // A read may set only outputLength.
            if (controlCode != 0 || inputLength != 0 || carriedOutput != 0) {
                error = "a read carries only its length";
                return false;
            }
            return true;
        case kWireWrite:
            if (controlCode != 0 || outputLength != 0 || carriedOutput != 0) {
                error = "a write carries only its data";
                return false;
            }
            return true;
        case kWireDeviceControl: {
            // For a code whose method carries the output buffer, the client sends outputLength
            // bytes of it; for any other code it sends none.
            const std::uint32_t expected = CarriesOutputBuffer(controlCode) ? outputLength : 0;
            if (carriedOutput != expected) {
                error = "output bytes carried (" + std::to_string(carriedOutput) + ") do not match the code's method";
                return false;
            }
            return true;
        }
        case kWireMappedRegisterRead:
        case kWireMappedRegisterWrite:
        case kWireMappingQuery:
        case kWireMappingShare: {
            // Input is the 8-byte address, plus a 4-byte value for a register write. The output
            // sizes match the server's answers: 4 for a register read, 8 for a query,
            // kMappingShareReplyBytes for a share, none for a write.
            const std::uint32_t input = major == kWireMappedRegisterWrite ? 12 : 8;
            const std::uint32_t output = major == kWireMappedRegisterRead   ? 4
                                         : major == kWireMappingQuery   ? 8
                                         : major == kWireMappingShare   ? kMappingShareReplyBytes
                                                                        : 0;
            if (controlCode != 0 || inputLength != input || outputLength != output || carriedOutput != 0) {
                error = "a mapping request has the wrong shape";
                return false;
            }
            return true;
        }
        case kWireEventWait:
            if (controlCode != 0 || inputLength != 0 || outputLength != kEventReplyBytes || carriedOutput != 0) {
                error = "an event wait has the wrong shape";
                return false;
            }
            return true;
        default:
            error = "major function " + std::to_string(major) + " is not served over a device socket";
            return false;
    }
}

}  // namespace

std::optional<DeviceRequestHeader> ParseRequestHeader(std::span<const std::uint8_t, kRequestHeaderBytes> bytes,
                                                std::string& error) {
    // Layout: magic at 0–3, id 4–7, major byte 8, reserved 9–11, control code 12–15, input length
    // 16–19, output length 20–23, carried output length 24–27.
    if (U32At(bytes, 0) != kRequestMagic) {
        error = "not a device request frame";
        return std::nullopt;
    }
    // EncodeRequest writes the 8-bit major as a 32-bit field, so these bytes are zero in any frame
    // it builds.
    if (bytes[9] != 0 || bytes[10] != 0 || bytes[11] != 0) {
        error = "reserved request bytes are not zero";
        return std::nullopt;
    }
    DeviceRequestHeader header;
    header.request.id = U32At(bytes, 4);
    header.request.major = bytes[8];
    header.request.controlCode = U32At(bytes, 12);
    header.inputLength = U32At(bytes, 16);
    header.request.outputLength = U32At(bytes, 20);
    header.carriedOutput = U32At(bytes, 24);
    if (!CheckShape(header.request.major, header.request.controlCode, header.inputLength,
                    header.request.outputLength, header.carriedOutput, error)) {
        return std::nullopt;
    }
    return header;
}

// The first inputLength body bytes are input, and the rest is carried output. A body shorter than
// inputLength gives a short input and no output instead of a failure.
DeviceRequest CompleteRequest(DeviceRequestHeader header, std::span<const std::uint8_t> body) {
    DeviceRequest request = std::move(header.request);
    const std::size_t input = std::min<std::size_t>(header.inputLength, body.size());
    request.input.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(input));
    request.output.assign(body.begin() + static_cast<std::ptrdiff_t>(input), body.end());
    return request;
}

std::optional<DeviceReplyHeader> ParseReplyHeader(std::span<const std::uint8_t, kReplyHeaderBytes> bytes,
                                            std::string& error) {
    // Layout: magic at 0–3, id 4–7, status 8–11, information 12–19 (the only 64-bit field),
    // carried output length 20–23. Only the length is bounded; status and information are taken as
    // sent.
    if (U32At(bytes, 0) != kReplyMagic) {
        error = "not a device reply frame";
        return std::nullopt;
    }
    DeviceReplyHeader header;
    header.reply.id = U32At(bytes, 4);
    header.reply.status = U32At(bytes, 8);
    header.reply.information = LoadU64(std::span<const std::uint8_t, 8>(bytes.data() + 12, 8));
    header.carriedOutput = U32At(bytes, 20);
    if (header.carriedOutput > kMaxDeviceBufferBytes) {
        error = "reply output longer than " + std::to_string(kMaxDeviceBufferBytes) + " bytes";
        return std::nullopt;
    }
    return header;
}

std::vector<std::uint8_t> EncodeRequest(const DeviceRequest& request, std::string& error) {
    // The sizes are checked before the casts to 32 bits, so an oversized vector cannot wrap into a
    // small length. On failure the result is empty with `error` set; a valid frame is never empty,
    // because it always has a header.
    if (request.input.size() > kMaxDeviceBufferBytes || request.output.size() > kMaxDeviceBufferBytes) {
        error = "buffer longer than " + std::to_string(kMaxDeviceBufferBytes) + " bytes";
        return {};
    }
    const auto inputLength = static_cast<std::uint32_t>(request.input.size());
    const auto carried = static_cast<std::uint32_t>(request.output.size());
    if (!CheckShape(request.major, request.controlCode, inputLength, request.outputLength, carried, error)) {
        return {};
    }
    std::vector<std::uint8_t> out;
    out.reserve(kRequestHeaderBytes + inputLength + carried);
    PutU32(out, kRequestMagic);
    PutU32(out, request.id);
    // The major goes out as 4 bytes: the parser reads byte 8 and wants bytes 9–11 zero.
    PutU32(out, request.major);
    PutU32(out, request.controlCode);
    PutU32(out, inputLength);
    PutU32(out, request.outputLength);
    PutU32(out, carried);
    out.insert(out.end(), request.input.begin(), request.input.end());
    out.insert(out.end(), request.output.begin(), request.output.end());
    return out;
}

std::vector<std::uint8_t> EncodeReply(const DeviceReply& reply) {
    std::vector<std::uint8_t> out;
    out.reserve(kReplyHeaderBytes + reply.output.size());
    PutU32(out, kReplyMagic);
    PutU32(out, reply.id);
    PutU32(out, reply.status);
    PutU64(out, reply.information);
    PutU32(out, static_cast<std::uint32_t>(reply.output.size()));
    out.insert(out.end(), reply.output.begin(), reply.output.end());
    return out;
}

// Payload: 16-byte GUID, data length at 16, dropped count at 20, data from 24. Data past
// kMaxEventDataBytes is cut, and the length field states the cut size. For example, 5 data bytes
// give a 29-byte payload with 5 at offset 16.
std::vector<std::uint8_t> EncodeWaitedEvent(const WaitedEvent& event) {
    const std::size_t length = std::min<std::size_t>(event.data.size(), kMaxEventDataBytes);
    std::vector<std::uint8_t> out(24 + length, 0);
    std::copy(event.guid.begin(), event.guid.end(), out.begin());
    cvwire::StoreU32(std::span<std::uint8_t, 4>(out.data() + 16, 4), static_cast<std::uint32_t>(length));
    cvwire::StoreU32(std::span<std::uint8_t, 4>(out.data() + 20, 4), event.dropped);
    std::copy_n(event.data.begin(), length, out.begin() + 24);
    return out;
}

std::optional<WaitedEvent> DecodeWaitedEvent(std::span<const std::uint8_t> output) {
    if (output.size() < 24) return std::nullopt;
    const std::uint32_t length = LoadU32(std::span<const std::uint8_t, 4>(output.data() + 16, 4));
    // A buffer whose size is not exactly 24 plus the stated length fails, so extra trailing bytes
    // are rejected too.
    if (length > kMaxEventDataBytes || output.size() != 24 + std::size_t{length}) return std::nullopt;
    WaitedEvent event;
    std::copy_n(output.begin(), 16, event.guid.begin());
    event.dropped = LoadU32(std::span<const std::uint8_t, 4>(output.data() + 20, 4));
    event.data.assign(output.begin() + 24, output.end());
    return event;
}

// The output is capped at outputLength and at the buffer's size. A control code that carries its
// output buffer returns all of it up to that cap, whatever information says. Any other request is
// also bounded by information: a read with outputLength 64, information 10 and a 64-byte buffer
// returns 10 bytes.
std::vector<std::uint8_t> ReturnedOutput(const DeviceRequest& request, std::uint64_t information,
                                         std::span<const std::uint8_t> bufferAfter) {
    const std::size_t limit = std::min<std::size_t>(request.outputLength, bufferAfter.size());
    const bool direct = request.major == kWireDeviceControl && CarriesOutputBuffer(request.controlCode);
    const std::size_t count = direct ? limit : static_cast<std::size_t>(std::min<std::uint64_t>(information, limit));
    return {bufferAfter.begin(), bufferAfter.begin() + static_cast<std::ptrdiff_t>(count)};
}

bool StreamReader::Receive(std::uint8_t* into, std::size_t capacity, std::size_t& got) {
    std::vector<UniqueFd> passed;
    const ssize_t n = ReceiveWithFds(fd_, into, capacity, passed);
    // End of stream (0) and errors both end reading.
    if (n <= 0) return false;
    got = static_cast<std::size_t>(n);
    received_ += got;
    // Each descriptor gets received_ after this message's bytes are counted, which is the stream
    // offset just past the last byte that arrived with it.
    for (UniqueFd& fd : passed) fds_.push_back({received_, std::move(fd)});
    return true;
}

bool StreamReader::Read(std::uint8_t* out, std::size_t length) {
    while (length > 0) {
        // Buffered bytes are served first; position_ counts bytes handed out, while received_ also
        // counts bytes still buffered.
        if (begin_ < end_) {
            const std::size_t take = std::min(length, end_ - begin_);
            std::memcpy(out, buffer_.data() + begin_, take);
            begin_ += take;
            position_ += take;
            out += take;
            length -= take;
            continue;
        }
        // A large body goes straight to its place; small frames come in whole batches.
        const bool direct = length >= buffer_.size();
        std::size_t got = 0;
        if (!Receive(direct ? out : buffer_.data(), direct ? length : buffer_.size(), got)) return false;
        if (direct) {
            out += got;
            length -= got;
            position_ += got;
        } else {
            begin_ = 0;
            end_ = got;
        }
    }
    return true;
}

// Takes the first descriptor whose tag lies in (begin, end], that is, one that arrived with a byte
// in that stream range.
UniqueFd StreamReader::TakeFd(std::uint64_t begin, std::uint64_t end) {
    for (auto it = fds_.begin(); it != fds_.end(); ++it) {
        if (it->end > begin && it->end <= end) {
            UniqueFd fd = std::move(it->fd);
            fds_.erase(it);
            return fd;
        }
    }
    return {};
}

// Tags only grow in arrival order, so descriptors up to `end` sit at the front and are dropped
// from there.
std::size_t StreamReader::DropFdsBefore(std::uint64_t end) {
    std::size_t dropped = 0;
    while (!fds_.empty() && fds_.front().end <= end) {
        fds_.pop_front();
        ++dropped;
    }
    return dropped;
}

std::string CanonicalDevicePath(std::string_view kernelPath) {
    // The kernel keeps links under "\GLOBAL??\"; callers name them in any of these forms.
    static constexpr std::string_view kAliases[] = {"\\\\.\\", "\\DosDevices\\", "\\GLOBAL??\\", "\\??\\"};
    std::string canonical(kernelPath);
    for (std::string_view alias : kAliases) {
        if (kernelPath.size() >= alias.size() &&
            std::equal(alias.begin(), alias.end(), kernelPath.begin(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                   std::tolower(static_cast<unsigned char>(b)); })) {
            canonical = "\\??\\" + std::string(kernelPath.substr(alias.size()));
            break;
        }
    }
    for (char& c : canonical) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return canonical;
}

std::filesystem::path DeviceSocketPath(const std::filesystem::path& runtimeDir, std::string_view kernelPath) {
    // FNV-1a: stable across builds and runs, which is all a file name needs.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // Hashing the canonical form gives every spelling of one device one socket.
    for (char c : CanonicalDevicePath(kernelPath)) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    }
    char name[32];
    // "dev-", 16 hex digits and ".sock" make 25 characters, which fit in 32 bytes.
    std::snprintf(name, sizeof name, "dev-%016llx.sock", static_cast<unsigned long long>(hash));
    return runtimeDir / name;
}

}  // namespace cvhost
