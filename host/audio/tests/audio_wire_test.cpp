// The audio socket against a peer that does not speak its protocol: short, long and garbage requests, payloads
// of the wrong size and values out of bounds. A frame that breaks the framing ends the connection with a reason;
// a well-framed request with bad values is refused and the connection goes on. Either way the stack serves on.
#include "host/audio/tests/audio_stack_fixture.h"
#include "host/socket_io.h"

#include <sys/socket.h>

#include <cerrno>

namespace cvaudio {
namespace {

// Builds a header with status 0 from raw values. The kind can be any number (such as 99), and the
// length need not match the payload, so tests can send frames that lie.
std::vector<std::uint8_t> Frame(std::uint32_t magic, std::uint32_t kind, std::uint32_t length,
                                std::vector<std::uint8_t> payload = {}) {
    const auto head = EncodeHeader({magic, static_cast<FrameKind>(kind), 0, length});
    std::vector<std::uint8_t> bytes(head.begin(), head.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// Kind 3 is what the stack reads as an open request, going by the refusals these tests expect for
// it.
std::vector<std::uint8_t> Open(std::uint32_t channels, std::uint32_t bits, std::uint32_t rate, std::uint32_t frames,
                               std::uint32_t period) {
    const std::vector<std::uint8_t> payload = EncodeOpen({{channels, bits, rate}, {frames, period}});
    return Frame(kRequestMagic, 3, static_cast<std::uint32_t>(payload.size()), payload);
}

// Adds raw-socket helpers to the fixture for talking to the stack without the client library.
class AudioSocketTest : public AudioStackFixture {
protected:
    // A raw connection that has claimed the playback device of "Corvel MK 1-2".
    cvhost::UniqueFd Raw() {
        std::string error;
        cvhost::UniqueFd fd = cvhost::ConnectUnix(AudioSocketPath(runtime_), error);
        EXPECT_TRUE(fd) << error;
        // With a timeout, a read that gets nothing fails instead of hanging the test.
        cvhost::SetTimeouts(fd.get(), static_cast<int>(kWaitLimit.count()), error);
        const std::vector<std::uint8_t> claim = EncodeClaim({0, Direction::Playback, "Corvel MK 1-2"});
        Send(fd.get(), Frame(kRequestMagic, 2, static_cast<std::uint32_t>(claim.size()), claim));
        // A status of 0 in the reply means the claim was taken.
        EXPECT_EQ(ReadReply(fd.get()).first.status, 0);
        return fd;
    }
    // An ASSERT inside this helper returns only from the helper; the calling test goes on.
    static void Send(int fd, const std::vector<std::uint8_t>& bytes) {
        std::string error;
        ASSERT_TRUE(cvhost::WriteAll(fd, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, error)) << error;
    }
    // The next frame other than a position: its header and its payload as text. A status of 1 means the stack
    // closed the connection instead.
    static std::pair<FrameHeader, std::string> ReadReply(int fd) {
        for (;;) {
            std::string head, payload, error;
            if (!cvhost::ReadExact(fd, kHeaderBytes, head, error)) return {{kReplyMagic, FrameKind::List, 1, 0}, error};
            int code = 0;
            const auto header = ParseHeader(
                std::span<const std::uint8_t, kHeaderBytes>(reinterpret_cast<const std::uint8_t*>(head.data()), kHeaderBytes),
                kReplyMagic, code, error);
            // A header that does not parse is reported with a status of 2 and the parser's error.
            if (!header) return {{kReplyMagic, FrameKind::List, 2, 0}, error};
            if (header->length > 0 && !cvhost::ReadExact(fd, header->length, payload, error)) return {{}, error};
            // Positions with status 0 are skipped, so a reply sent while a pin runs is not hidden
            // behind them.
            if (header->kind != FrameKind::Position || header->status != 0) return {*header, payload};
        }
    }
    // recv returns 0 only on an orderly end of stream. A timeout or error returns −1, which counts
    // as not closed.
    static bool Closed(int fd) {
        char byte = 0;
        return ::recv(fd, &byte, 1, 0) == 0;
    }
};

struct BrokenFrame {
    const char* what;
    std::vector<std::uint8_t> bytes;
    int code;
    const char* reason;
};

TEST_F(AudioSocketTest, FramesThatBreakTheFramingEndTheConnectionWithAReason) {
    // A header-sized run of 0xA5 bytes, which carries no valid magic.
    std::vector<std::uint8_t> garbage(kHeaderBytes, 0xA5);
    const std::string tooLong = "a payload of " + std::to_string(kMaxPayloadBytes + 1) + " bytes; at most " +
                                std::to_string(kMaxPayloadBytes) + " are taken";
    const BrokenFrame cases[] = {
        {"garbage", garbage, -EPROTO, "not an audio frame (bad magic)"},
        {"a reply's magic", Frame(kReplyMagic, 1, 0), -EPROTO, "not an audio frame (bad magic)"},
        {"unknown kind", Frame(kRequestMagic, 99, 0), -EPROTO, "unknown frame kind 99"},
        {"a pushed kind", Frame(kRequestMagic, 5, 0), -EPROTO, "a request carries no status and is never a position"},
        {"too long", Frame(kRequestMagic, 3, static_cast<std::uint32_t>(kMaxPayloadBytes + 1)), -EMSGSIZE,
         tooLong.c_str()},
        {"list with a payload", Frame(kRequestMagic, 1, 4, {1, 2, 3, 4}), -EPROTO, "a list request carries nothing"},
    };
    for (const BrokenFrame& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh connection, since each broken frame ends the one it arrived on.
        cvhost::UniqueFd fd = Raw();
        Send(fd.get(), c.bytes);
        const auto [header, reason] = ReadReply(fd.get());
        EXPECT_EQ(header.status, c.code);
        EXPECT_EQ(reason, c.reason);
        EXPECT_TRUE(Closed(fd.get()));
    }
    // Every ended connection must be gone, with its claim given back.
    EXPECT_TRUE(stack_->WaitUntilNoClients(kWaitLimit));
    EXPECT_TRUE(Opened("Corvel MK 1-2", Direction::Playback, {2, 16, 48000})) << "the stack stopped serving";
}

TEST_F(AudioSocketTest, ARequestCutShortEndsTheConnectionAndGivesTheDeviceBack) {
    cvhost::UniqueFd fd = Raw();
    const std::vector<std::uint8_t> open = Open(2, 16, 48000, 4096, 1024);
    // The open payload takes 20 bytes, so these 20 bytes carry the header and only part of the
    // payload.
    Send(fd.get(), std::vector<std::uint8_t>(open.begin(), open.begin() + 20));  // the header and part of the payload
    ::shutdown(fd.get(), SHUT_WR);
    const auto [header, reason] = ReadReply(fd.get());
    EXPECT_EQ(header.status, -EPROTO);
    EXPECT_EQ(reason, "request cut short: connection closed early");
    EXPECT_TRUE(Closed(fd.get()));
    EXPECT_TRUE(stack_->WaitUntilNoClients(kWaitLimit));
    // The cut-short open must leave no pin behind.
    EXPECT_EQ(backend_->OpenPins(), 0u);
    EXPECT_TRUE(Opened("Corvel MK 1-2", Direction::Playback, {2, 16, 48000}));
}

struct BadOpen {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* reason;
};

TEST_F(AudioSocketTest, WellFramedRequestsWithBadValuesAreRefusedAndTheConnectionGoesOn) {
    const std::vector<std::uint8_t> empty = EncodeClaim({0, Direction::Playback, ""});
    // Every byte from offset 8 to the end is overwritten with 'x', so no zero byte is left there
    // to end the name.
    std::vector<std::uint8_t> unterminated = EncodeClaim({0, Direction::Playback, "x"});
    std::fill(unterminated.begin() + 8, unterminated.end(), 'x');
    // For "buffer too big": 8 channels of 32-bit samples make 32 bytes a frame, and 1048576 frames
    // come to 33554432 bytes, over the 4194304 limit. For "one period": a buffer of 1024 frames in
    // periods of 1024 is one period, fewer than two.
    const BadOpen cases[] = {
        {"open too short", Frame(kRequestMagic, 3, 3, {1, 2, 3}), "a open payload of 3 bytes; it takes 20"},
        {"no channels", Open(0, 16, 48000, 4096, 1024), "the stack carries no stream of 0 channels; 1 to 8 are carried"},
        {"nine channels", Open(9, 16, 48000, 4096, 1024), "the stack carries no stream of 9 channels; 1 to 8 are carried"},
        {"12-bit samples", Open(2, 12, 48000, 4096, 1024),
         "the stack carries no stream of 12-bit samples; 8, 16, 24 or 32 are carried"},
        {"rate 0", Open(2, 16, 0, 4096, 1024),
         "the stack carries no stream of a rate of 0 Hz; 1000 to 768000 Hz are carried"},
        {"buffer too big", Open(8, 32, 48000, 1u << 20, 1024),
         "a buffer of 1048576 frames in periods of 1024; a buffer holds at least two periods of at least 16 frames and "
         "at most 4194304 bytes"},
        {"one period", Open(2, 16, 48000, 1024, 1024),
         "a buffer of 1024 frames in periods of 1024; a buffer holds at least two periods of at least 16 frames and "
         "at most 4194304 bytes"},
        {"state 1", Frame(kRequestMagic, 4, 4, {1, 0, 0, 0}), "state 1; a client sets 0 (stop), 2 (pause) or 3 (run)"},
        {"commit too short", Frame(kRequestMagic, 6, 3, {1, 2, 3}), "a commit payload of 3 bytes; it takes 8"},
        {"empty name", Frame(kRequestMagic, 2, static_cast<std::uint32_t>(empty.size()), empty),
         "the device name is empty or not terminated"},
        {"unterminated name", Frame(kRequestMagic, 2, static_cast<std::uint32_t>(unterminated.size()), unterminated),
         "the device name is empty or not terminated"},
    };
    // All the cases share one connection; every refusal must leave it open for the next.
    cvhost::UniqueFd fd = Raw();
    for (const BadOpen& c : cases) {
        SCOPED_TRACE(c.what);
        Send(fd.get(), c.bytes);
        const auto [header, reason] = ReadReply(fd.get());
        EXPECT_EQ(header.status, -EINVAL);
        EXPECT_EQ(reason, c.reason);
    }
    // A commit needs a pin; with one, it may reach a buffer beyond the position and no further.
    const std::vector<std::uint8_t> commit = EncodeCommit(4097);
    // No pin is open yet, so the commit is out of order: -EBADFD.
    Send(fd.get(), Frame(kRequestMagic, 6, 8, commit));
    const auto [early, why] = ReadReply(fd.get());
    EXPECT_EQ(early.status, -EBADFD);
    EXPECT_EQ(why, "open the device's pin before committing frames");
    // Opens with a 4096-frame buffer, which the following commit of 4097 exceeds.
    Send(fd.get(), Open(2, 16, 48000, 4096, 1024));
    EXPECT_EQ(ReadReply(fd.get()).first.status, 0) << "the connection did not go on";
    EXPECT_EQ(backend_->OpenPins(), 1u);
    Send(fd.get(), Frame(kRequestMagic, 6, 8, commit));
    const auto [beyond, reason] = ReadReply(fd.get());
    EXPECT_EQ(beyond.status, -EINVAL);
    // The refusal is sent as a commit reply, with status -EINVAL.
    EXPECT_EQ(beyond.kind, FrameKind::Commit);
    EXPECT_EQ(reason, "a commit of 4097 frames is more than the buffer's 4096 beyond the position 0");
}

// A position carries the pin's xruns beside its frames and state; a payload that is not one is refused with why.
TEST(AudioWirePosition, ReadsBackAsWrittenAndRefusesWhatIsNotOne) {
    // Fields are the frame count, the state, and two xrun counts. Xruns() adds them: 7 +
    // 0xFFFFFFFFFFFFFFF0 = 0xFFFFFFFFFFFFFFF7, the largest sum that still fits.
    const Position full{0x0123456789ABCDEFu, PinState::Run, 7, 0xFFFFFFFFFFFFFFF0u};
    std::string error;
    const std::vector<std::uint8_t> bytes = EncodePosition(full);
    // A full position is 28 bytes, as the length refusals below state.
    ASSERT_EQ(bytes.size(), kPositionBytes);
    EXPECT_EQ(DecodePosition(bytes, error), full) << error;
    EXPECT_EQ(full.Xruns(), 0xFFFFFFFFFFFFFFF7u);

    std::vector<std::uint8_t> state4 = bytes;
    // Byte 8 of the encoding is where this test writes the state. The value 4 names none.
    state4[8] = 4;
    // 16 + 0xFFFFFFFFFFFFFFF0 is 2^64, one past what 64 bits hold.
    std::vector<std::uint8_t> beyond = EncodePosition({1, PinState::Run, 16, 0xFFFFFFFFFFFFFFF0u});
    const struct {
        const char* what;
        std::vector<std::uint8_t> payload;
        const char* error;
    } cases[] = {
        {"a position without its xruns", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 12),
         "a position payload of 12 bytes; it takes 28"},
        {"one byte too long", [&] { auto b = bytes; b.push_back(0); return b; }(),
         "a position payload of 29 bytes; it takes 28"},
        {"state 4", state4, "a position with state 4"},
        {"xruns beyond 64 bits", beyond, "a position whose xruns add up to more than 64 bits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each bad payload fails to decode and leaves its reason in error.
        EXPECT_FALSE(DecodePosition(c.payload, error));
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
}  // namespace cvaudio
