// The client side of the machine's audio stack (host/audio/audio_wire.h), for the ALSA plugin, the tools and
// tests: list the devices, claim one, create its pin with a format, run, pause and stop it, and follow its
// position. The pin's cyclic buffer is mapped into the caller, which writes (playback) or reads (capture) the
// samples there itself, at its own frame count modulo the buffer.
//
// Positions arrive on the connection: PollFd() becomes readable when one (or a reply) is waiting, Pump() takes
// what has come without blocking, WaitPosition() blocks for the next. Every wait is bounded, so a machine that
// stops answering gives an error (-ETIMEDOUT), never a hang; one that has gone gives -ENOTCONN.
//
// Not thread-safe: one thread uses a client at a time.
#pragma once

#include "host/audio/audio_wire.h"
#include "host/unique_fd.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cvaudio {

struct ClientError {
    int code = 0;  // a negative errno: the stack's answer, or what the connection met
    std::string message;
};

// How long a request waits for its reply.
inline constexpr std::chrono::milliseconds kReplyTimeout{10000};
// How long closing a client waits for the stack to have given its device back.
inline constexpr std::chrono::milliseconds kCloseWait{2000};

class AudioClient {
public:
    // A client of the stack of the machine whose runtime folder is `runtimeDir`; nullptr and `error` when no
    // machine serves it.
    static std::unique_ptr<AudioClient> Connect(const std::filesystem::path& runtimeDir, ClientError& error);
    // Ends the connection and waits (at most kCloseWait) until the stack has closed the pin and freed the device.
    ~AudioClient();
    AudioClient(const AudioClient&) = delete;
    AudioClient& operator=(const AudioClient&) = delete;

    std::optional<std::vector<DeviceInfo>> Devices(ClientError& error);
    bool Claim(const DeviceKey& key, ClientError& error);
    // Each call below returns once the stack has answered and told the pin's position and state after it.
    // Creates the claimed device's pin (replacing one this client had) and maps its buffer.
    bool Open(const PcmFormat& format, const BufferRequest& buffer, ClientError& error);
    bool Start(ClientError& error) { return SetState(PinState::Run, error); }
    bool Pause(ClientError& error) { return SetState(PinState::Pause, error); }
    // Stops the pin; its position goes back to 0.
    bool Stop(ClientError& error) { return SetState(PinState::Stop, error); }

    int PollFd() const { return socket_.get(); }
    // Takes every frame that has arrived; false and `error` when the stack has gone or broke the protocol.
    bool Pump(ClientError& error);
    // Blocks until a new position arrives (true), `timeout` passes (-ETIMEDOUT) or the stack goes.
    bool WaitPosition(std::chrono::milliseconds timeout, ClientError& error);

    // Frames the pin has moved since its last stop, and its state, as last heard.
    std::uint64_t Frames() const { return position_.frames; }
    PinState State() const { return position_.state; }
    // The pin's xruns since it was opened, as last heard: the stack's count of the times the pin overtook this
    // client, the blocks the machine missed on the pin's pair, and their sum. They only grow while the pin is
    // open (a new pin starts at 0); a client that sees the sum grow has had an xrun.
    std::uint64_t ClientXruns() const { return position_.clientXruns; }
    std::uint64_t MachineXruns() const { return position_.machineXruns; }
    std::uint64_t Xruns() const { return position_.Xruns(); }

    // The open pin's format and buffer.
    const PcmFormat& Format() const { return pin_.format; }
    std::uint32_t BufferFrames() const { return pin_.bufferBytes / pin_.format.FrameBytes(); }
    std::uint32_t PeriodFrames() const { return pin_.periodBytes / pin_.format.FrameBytes(); }
    std::span<std::uint8_t> Buffer() { return {mapped_, pin_.bufferBytes}; }
    // How many frames the output lags the position: a frame has been played out once the position is that far
    // beyond it.
    std::uint32_t LatencyFrames() const { return pin_.latencyFrames; }
    // Copies `frames` frames in at (or out of) the stream's frame `at`, wrapping around the cyclic buffer.
    void CopyIn(std::uint64_t at, const std::uint8_t* from, std::uint32_t frames);
    void CopyOut(std::uint64_t at, std::uint8_t* to, std::uint32_t frames);
    // Playback: tells the stack the stream's frames up to `frames` are in the buffer (at most a buffer beyond
    // the position); a pin behind the stack's ring plays only what was committed (silence in its place).
    // Capture: tells it the client has read up to `frames` (at most the position). The stack counts an xrun when
    // the pin overtakes what was committed. It answers only a refusal, which a later call hears. False and
    // `error` when the stack has gone.
    bool Commit(std::uint64_t frames, ClientError& error);

    // Playback: waits until the output has played the first `written` frames of the stream (the position is
    // LatencyFrames() beyond them), filling silence behind them as the pin frees room (up to a buffer beyond
    // that), so it never plays stale samples before it is stopped. Each wait for a position is bounded by the
    // time the frames left take plus `slack`. `interrupted` is asked after each position: true ends the drain
    // (-EINTR).
    bool Drain(std::uint64_t written, std::chrono::milliseconds slack, ClientError& error,
               const std::function<bool()>& interrupted = {});

    // Whether the pin has overtaken the client: playback played past the `clientFrames` written, or capture
    // recorded over frames not yet read (more than a buffer ahead of `clientFrames` read).
    bool Xrun(Direction direction, std::uint64_t clientFrames) const;

private:
    explicit AudioClient(cvhost::UniqueFd socket) : socket_(std::move(socket)) {}
    bool SetState(PinState state, ClientError& error);
    // Sends a request and waits for its reply; the reply's payload, or nullopt and `error`.
    std::optional<std::vector<std::uint8_t>> Call(FrameKind kind, std::span<const std::uint8_t> payload,
                                                  ClientError& error);
    // Receives once (waiting up to `timeoutMs`, -1 for ever); false and `error` when the stack has gone.
    bool Receive(int timeoutMs, ClientError& error);
    using Frame = std::pair<FrameHeader, std::vector<std::uint8_t>>;
    // The next whole frame received other than a position, if any; positions are taken in on the way. False
    // and `error` on a frame that breaks the protocol.
    bool NextFrame(std::optional<Frame>& frame, ClientError& error);
    static bool Unasked(const Frame& frame, ClientError& error);
    void Unmap();

    cvhost::UniqueFd socket_;
    std::vector<std::uint8_t> received_;
    std::vector<cvhost::UniqueFd> fds_;
    Position position_;
    std::uint64_t positions_ = 0;  // position frames heard
    OpenReply pin_;
    std::uint8_t* mapped_ = nullptr;
};

}  // namespace cvaudio
