// Random bytes as the audio socket's frames, read the way the stack and its clients read them: a header, then
// the payload of each kind (its first byte chooses the kind). Beyond "no crash": whatever a decoder takes gives the
// same bytes back when encoded (or, for a device list, the same devices), and holds the bounds the stack relies
// on (formats it carries, buffers of whole frames within the limit, commits of 64 bits, xruns whose sum fits); a refusal says why.
#include "host/audio/audio_wire.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

// Prints the rule under this target's name and aborts so the fuzzer records the input. The flush
// comes before abort ends the process.
[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "audio_wire_fuzz: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

void Check(bool holds, const std::string& what) {
    if (!holds) Fail(what);
}

// A refusal with an empty reason fails the run. Taken results are checked by the caller.
void CheckRefusal(bool taken, const std::string& error, const char* kind) {
    if (!taken && error.empty()) Fail(std::string("a ") + kind + " refused without a reason");
}

// Compares the payload with the encoder's output whole, so a byte the decoder ignored, such as a
// trailing one, fails.
template <typename Decoded>
void RoundTrip(std::span<const std::uint8_t> payload, const Decoded& encoded, const char* kind) {
    Check(std::vector<std::uint8_t>(payload.begin(), payload.end()) == encoded,
          std::string("a ") + kind + " taken does not encode back to its bytes");
}

// Reads the input's first kHeaderBytes twice, once with the request magic and once with the reply
// magic. A shorter input has no header to read.
void Header(std::span<const std::uint8_t> data) {
    if (data.size() < cvaudio::kHeaderBytes) return;
    for (const std::uint32_t magic : {cvaudio::kRequestMagic, cvaudio::kReplyMagic}) {
        int code = 0;
        std::string error;
        const auto header = cvaudio::ParseHeader(std::span<const std::uint8_t, cvaudio::kHeaderBytes>(
                                                     data.data(), cvaudio::kHeaderBytes),
                                                 magic, code, error);
        if (!header) {
            // A refused header must carry both a negative code and a reason.
            Check(code < 0 && !error.empty(), "a header refused without an errno and a reason");
            continue;
        }
        Check(header->length <= cvaudio::kMaxPayloadBytes, "a header taken with a payload beyond the limit");
        const auto kind = static_cast<std::uint32_t>(header->kind);
        // A taken kind lies from 1 up to Commit. The encoded header must then equal the first
        // kHeaderBytes exactly.
        Check(kind >= 1 && kind <= static_cast<std::uint32_t>(cvaudio::FrameKind::Commit), "an unknown kind taken");
        const auto back = cvaudio::EncodeHeader(*header);
        Check(std::equal(back.begin(), back.end(), data.begin()), "a header taken does not encode back");
    }
}

// The first byte modulo 7 picks the payload decoder. The same byte also began the header, so one
// input tests both readings.
void Payload(std::uint8_t which, std::span<const std::uint8_t> payload) {
    std::string error;
    switch (which % 7) {
    case 0: {
        const auto devices = cvaudio::DecodeDevices(payload, error);
        CheckRefusal(devices.has_value(), error, "device list");
        if (!devices) return;
        Check(devices->size() <= cvaudio::kMaxDevices, "more devices than the limit");
        std::string again;
        // The second decode uses its own error string, and the lists are compared by value.
        const auto reread = cvaudio::DecodeDevices(cvaudio::EncodeDevices(*devices), again);
        Check(reread && *reread == *devices, "a device list taken does not read back the same");
        for (const cvaudio::DeviceInfo& device : *devices) {
            Check(!device.name.empty() && device.name.size() < cvaudio::kNameBytes, "a device name out of bounds");
            Check(device.ranges.size() <= cvaudio::kMaxRanges, "more ranges than the limit");
        }
        return;
    }
    case 1: {
        const auto key = cvaudio::DecodeClaim(payload, error);
        CheckRefusal(key.has_value(), error, "claim");
        if (!key) return;
        // Bytes after the name's end are not part of it: the claim reads back the same, not byte for byte.
        std::string again;
        Check(cvaudio::DecodeClaim(cvaudio::EncodeClaim(*key), again) == key, "a claim taken does not read back");
        return;
    }
    case 2: {
        const auto request = cvaudio::DecodeOpen(payload, error);
        CheckRefusal(request.has_value(), error, "open");
        if (!request) return;
        Check(cvaudio::FormatProblem(request->format).empty(), "an open taken with a format the stack does not carry");
        // The product is taken in 64 bits so a large frame count cannot wrap before the limit. For
        // example, 8 frames need a period of at least kMinPeriodFrames and at most 4.
        Check(std::uint64_t{request->buffer.frames} * request->format.FrameBytes() <= cvaudio::kMaxBufferBytes &&
                  request->buffer.periodFrames >= cvaudio::kMinPeriodFrames &&
                  request->buffer.frames >= 2 * request->buffer.periodFrames,
              "an open taken with a buffer out of bounds");
        RoundTrip(payload, cvaudio::EncodeOpen(*request), "open");
        return;
    }
    case 3: {
        const auto reply = cvaudio::DecodeOpenReply(payload, error);
        CheckRefusal(reply.has_value(), error, "open reply");
        if (!reply) return;
        const std::uint32_t frame = reply->format.FrameBytes();
        // A zero frame size is ruled out first, before the modulo. With 4-byte frames, 4096 and
        // 1024 bytes pass, while a 1026-byte period fails.
        Check(frame > 0 && reply->bufferBytes % frame == 0 && reply->periodBytes % frame == 0 &&
                  reply->periodBytes > 0 && reply->periodBytes <= reply->bufferBytes &&
                  reply->bufferBytes <= cvaudio::kMaxBufferBytes && reply->latencyFrames <= cvaudio::kMaxLatencyFrames,
              "an open reply taken with a buffer that does not add up");
        RoundTrip(payload, cvaudio::EncodeOpenReply(*reply), "open reply");
        return;
    }
    case 4: {
        const auto state = cvaudio::DecodeSetState(payload, error);
        CheckRefusal(state.has_value(), error, "state");
        if (!state) return;
        // A client may send any state but Acquire.
        Check(*state != cvaudio::PinState::Acquire, "a client's state of acquire taken");
        RoundTrip(payload, cvaudio::EncodeSetState(*state), "state");
        return;
    }
    case 5: {
        const auto position = cvaudio::DecodePosition(payload, error);
        CheckRefusal(position.has_value(), error, "position");
        if (!position) return;
        // A client compares the xruns' sum: it must not wrap.
        Check(position->clientXruns <= UINT64_MAX - position->machineXruns, "a position taken whose xruns wrap");
        RoundTrip(payload, cvaudio::EncodePosition(*position), "position");
        return;
    }
    default: {
        // Only case 6 reaches here, and a taken commit must encode back to its bytes.
        const auto frames = cvaudio::DecodeCommit(payload, error);
        CheckRefusal(frames.has_value(), error, "commit");
        if (frames) RoundTrip(payload, cvaudio::EncodeCommit(*frames), "commit");
        return;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The whole input goes to the header check, and everything after its first byte goes to the
    // payload decoder.
    const std::span<const std::uint8_t> bytes(data, size);
    Header(bytes);
    if (!bytes.empty()) Payload(bytes[0], bytes.subspan(1));
    return 0;
}
