/*
 * Keeps one connection to the machine's audio stack and turns its byte stream into calls that wait
 * for their answers. Receive appends whatever arrives to received_ and any passed descriptors to
 * fds_. NextFrame cuts whole frames off the front, folding each pushed Position into position_ and
 * positions_ and handing back any other frame. Call, WaitPosition and Pump loop over those two
 * until they get a reply, a new position or nothing more, each under a deadline. Open maps the
 * buffer file that came with its reply, and the copy and drain helpers work on that mapping at
 * stream frame numbers taken modulo the buffer.
 */
#include "host/audio/client/audio_client.h"

#include "host/socket_io.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cvaudio {
namespace {

// The error for a read that met end of stream: the stack closed its side.
ClientError Gone() { return {-ENOTCONN, "the machine's audio stack closed the connection"}; }

}  // namespace

std::unique_ptr<AudioClient> AudioClient::Connect(const std::filesystem::path& runtimeDir, ClientError& error) {
    const std::filesystem::path path = AudioSocketPath(runtimeDir);
    std::string text;
    int number = 0;
    cvhost::UniqueFd socket = cvhost::ConnectUnix(path, text, &number);
    if (!socket) {
        // A missing socket file and a refused connection both mean no machine is serving, so both
        // are reported as -ECONNREFUSED with a readable reason; any other errno is passed on
        // negated with the connector's text.
        const bool notRunning = number == ENOENT || number == ECONNREFUSED;
        error = {-(notRunning ? ECONNREFUSED : number),
                 notRunning ? "the machine is not running (nothing serves " + path.string() + ")" : text};
        return nullptr;
    }
    std::string timeoutError;
    // The socket gets kReplyTimeout as its timeouts, in milliseconds, before any request is
    // written.
    if (!cvhost::SetTimeouts(socket.get(), static_cast<int>(kReplyTimeout.count()), timeoutError)) {
        error = {-EIO, timeoutError};
        return nullptr;
    }
    return std::unique_ptr<AudioClient>(new AudioClient(std::move(socket)));
}

AudioClient::~AudioClient() {
    Unmap();
    // The stack closes the pin and gives the device back when it sees the connection end, and only then closes its
    // side: waiting for that makes an open right after this close find the device free.
    if (::shutdown(socket_.get(), SHUT_WR) != 0) return;
    // Whatever arrives from here on (positions, replies, descriptors) is read and dropped. The
    // loop ends when the stack closes (a read of 0), a read fails, poll finds nothing, or
    // kCloseWait has passed.
    const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd{socket_.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return;
        std::uint8_t rest[4096];
        std::vector<cvhost::UniqueFd> fds;
        if (cvhost::ReceiveWithFds(socket_.get(), rest, sizeof rest, fds) <= 0) return;
    }
}

void AudioClient::Unmap() {
    // bufferBytes is the length that was mapped, so pin_ is cleared only after the unmapping.
    if (mapped_ != nullptr) ::munmap(mapped_, pin_.bufferBytes);
    mapped_ = nullptr;
    pin_ = {};
}

bool AudioClient::Receive(int timeoutMs, ClientError& error) {
    pollfd fd{socket_.get(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, timeoutMs);
    if (ready < 0 && errno != EINTR) {
        error = {-errno, std::string("waiting for the audio stack: ") + std::strerror(errno)};
        return false;
    }
    // A timeout or an interrupted poll is not an error: callers recompute their time left and call
    // again.
    if (ready <= 0) return true;
    std::uint8_t chunk[4096];
    std::vector<cvhost::UniqueFd> fds;
    const ssize_t got = cvhost::ReceiveWithFds(socket_.get(), chunk, sizeof chunk, fds);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (got <= 0) {
        error = got == 0 ? Gone()
                         : ClientError{-errno, std::string("reading from the audio stack: ") + std::strerror(errno)};
        return false;
    }
    // The chunk may end inside a frame; NextFrame leaves an incomplete tail in received_ for the
    // next read. Descriptors are kept in arrival order.
    received_.insert(received_.end(), chunk, chunk + got);
    for (cvhost::UniqueFd& passed : fds) fds_.push_back(std::move(passed));
    return true;
}

bool AudioClient::NextFrame(std::optional<Frame>& frame, ClientError& error) {
    frame.reset();
    while (received_.size() >= kHeaderBytes) {
        int code = 0;
        std::string text;
        const std::optional<FrameHeader> header = ParseHeader(
            std::span<const std::uint8_t, kHeaderBytes>(received_.data(), kHeaderBytes), kReplyMagic, code, text);
        if (!header) {
            error = {-EPROTO, "the audio stack sent " + text};
            return false;
        }
        const std::size_t whole = kHeaderBytes + header->length;
        // Example: a 16-byte header announcing 24 payload bytes with only 10 of them received
        // gives 26 < 40, so nothing is consumed yet.
        if (received_.size() < whole) return true;
        std::vector<std::uint8_t> payload(received_.begin() + kHeaderBytes,
                                          received_.begin() + static_cast<std::ptrdiff_t>(whole));
        received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(whole));
        // A Position with a status is handed back rather than absorbed, so the reason it carries
        // (-ENODEV, say) reaches the caller as an error.
        if (header->kind != FrameKind::Position || header->status != 0) {
            frame.emplace(*header, std::move(payload));
            return true;
        }
        const std::optional<Position> position = DecodePosition(payload, text);
        if (!position) {
            error = {-EPROTO, "the audio stack sent " + text};
            return false;
        }
        position_ = *position;
        ++positions_;
    }
    return true;
}

// A frame no request waits for (the stack refusing the connection, say) ends the client.
bool AudioClient::Unasked(const Frame& frame, ClientError& error) {
    // Always false, so callers can return its result directly. A frame with a status carries the
    // stack's errno and its text as the reason.
    error = {frame.first.status != 0 ? frame.first.status : -EPROTO,
             frame.first.status != 0 ? std::string(frame.second.begin(), frame.second.end())
                                     : "the audio stack sent a reply nothing asked for"};
    return false;
}

bool AudioClient::Pump(ClientError& error) {
    for (;;) {
        const std::size_t before = received_.size();
        if (!Receive(0, error)) return false;
        std::optional<Frame> frame;
        if (!NextFrame(frame, error)) return false;
        if (frame) return Unasked(*frame, error);
        // The size is taken before receiving and compared after parsing, so the loop stops once a
        // round leaves received_ the size it was.
        if (received_.size() == before) return true;  // nothing more has come
    }
}

bool AudioClient::WaitPosition(std::chrono::milliseconds timeout, ClientError& error) {
    // Frames already in received_ are parsed before any wait, so a position that came in the same
    // read as an earlier reply counts as new.
    const std::uint64_t heard = positions_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::optional<Frame> frame;
        if (!NextFrame(frame, error)) return false;
        if (frame) return Unasked(*frame, error);
        if (positions_ != heard) return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = {-ETIMEDOUT, "no position from the audio stack within " + std::to_string(timeout.count()) + " ms"};
            return false;
        }
        if (!Receive(static_cast<int>(left.count()), error)) return false;
    }
}

std::optional<std::vector<std::uint8_t>> AudioClient::Call(FrameKind kind, std::span<const std::uint8_t> payload,
                                                           ClientError& error) {
    const std::vector<std::uint8_t> request = EncodeFrame({kRequestMagic, kind, 0, 0}, payload);
    std::string text;
    if (!cvhost::WriteAll(socket_.get(), {reinterpret_cast<const char*>(request.data()), request.size()}, text)) {
        error = {-ENOTCONN, "the machine's audio stack has gone: " + text};
        return std::nullopt;
    }
    // One deadline covers the whole wait. Positions pushed before the reply are absorbed, and the
    // first other frame is taken as the reply. Its status is checked before its kind, so a
    // refusal, including a late one of an earlier Commit, comes back as the stack's errno and
    // text.
    const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
    for (;;) {
        std::optional<Frame> frame;
        if (!NextFrame(frame, error)) return std::nullopt;
        if (frame) {
            if (frame->first.status != 0) {
                error = {frame->first.status, std::string(frame->second.begin(), frame->second.end())};
                return std::nullopt;
            }
            if (frame->first.kind != kind) {
                error = {-EPROTO, "the audio stack answered another request"};
                return std::nullopt;
            }
            return std::move(frame->second);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = {-ETIMEDOUT, "the machine's audio stack did not answer within " +
                                     std::to_string(kReplyTimeout.count()) + " ms"};
            return std::nullopt;
        }
        if (!Receive(static_cast<int>(left.count()), error)) return std::nullopt;
    }
}

std::optional<std::vector<DeviceInfo>> AudioClient::Devices(ClientError& error) {
    const std::optional<std::vector<std::uint8_t>> payload = Call(FrameKind::List, {}, error);
    if (!payload) return std::nullopt;
    std::string text;
    std::optional<std::vector<DeviceInfo>> devices = DecodeDevices(*payload, text);
    if (!devices) error = {-EPROTO, "the audio stack sent " + text};
    return devices;
}

bool AudioClient::Claim(const DeviceKey& key, ClientError& error) {
    return Call(FrameKind::Claim, EncodeClaim(key), error).has_value();
}

bool AudioClient::Open(const PcmFormat& format, const BufferRequest& buffer, ClientError& error) {
    // Dropping the old mapping and any stray descriptors first means the only descriptor in fds_
    // after the call is the one that came with this reply.
    Unmap();
    fds_.clear();
    const std::optional<std::vector<std::uint8_t>> payload = Call(FrameKind::Open, EncodeOpen({format, buffer}), error);
    if (!payload) return false;
    std::string text;
    const std::optional<OpenReply> reply = DecodeOpenReply(*payload, text);
    if (!reply || fds_.size() != 1) {
        error = {-EPROTO, reply ? "the audio stack's open reply came without its buffer" : "the audio stack sent " + text};
        fds_.clear();
        return false;
    }
    const cvhost::UniqueFd fd = std::move(fds_.front());
    fds_.clear();
    struct stat status{};
    // The file must be at least as long as the mapping: touching mapped pages beyond its end would
    // fault.
    if (::fstat(fd.get(), &status) != 0 || status.st_size < static_cast<off_t>(reply->bufferBytes)) {
        error = {-EPROTO, "the pin's buffer is shorter than the stack says"};
        return false;
    }
    // MAP_SHARED makes the caller's writes visible to the stack. The mapping outlives the
    // descriptor, which closes when this function returns.
    void* mapped = ::mmap(nullptr, reply->bufferBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (mapped == MAP_FAILED) {
        error = {-errno, std::string("cannot map the pin's buffer: ") + std::strerror(errno)};
        return false;
    }
    mapped_ = static_cast<std::uint8_t*>(mapped);
    pin_ = *reply;
    return WaitPosition(kReplyTimeout, error);
}

bool AudioClient::SetState(PinState state, ClientError& error) {
    if (mapped_ == nullptr) {
        error = {-EBADFD, "no pin is open"};
        return false;
    }
    // The stack follows each change with the pin's position and state: the call returns with them.
    return Call(FrameKind::SetState, EncodeSetState(state), error).has_value() && WaitPosition(kReplyTimeout, error);
}

void AudioClient::CopyIn(std::uint64_t at, const std::uint8_t* from, std::uint32_t frames) {
    const std::uint32_t frameBytes = pin_.format.FrameBytes();
    // Example: 4-byte frames and a 4096-byte buffer, with at = 1000 and 50 frames: offset 4000, so
    // 96 bytes go to the end and the other 104 to the start.
    std::uint64_t offset = (at * frameBytes) % pin_.bufferBytes;
    std::uint64_t left = std::uint64_t{frames} * frameBytes;
    while (left > 0) {
        const std::uint64_t run = std::min<std::uint64_t>(left, pin_.bufferBytes - offset);
        std::memcpy(mapped_ + offset, from, run);
        from += run;
        left -= run;
        offset = 0;
    }
}

void AudioClient::CopyOut(std::uint64_t at, std::uint8_t* to, std::uint32_t frames) {
    const std::uint32_t frameBytes = pin_.format.FrameBytes();
    std::uint64_t offset = (at * frameBytes) % pin_.bufferBytes;
    std::uint64_t left = std::uint64_t{frames} * frameBytes;
    while (left > 0) {
        const std::uint64_t run = std::min<std::uint64_t>(left, pin_.bufferBytes - offset);
        std::memcpy(to, mapped_ + offset, run);
        to += run;
        left -= run;
        offset = 0;
    }
}

bool AudioClient::Commit(std::uint64_t frames, ClientError& error) {
    const std::vector<std::uint8_t> request = EncodeFrame({kRequestMagic, FrameKind::Commit, 0, 0}, EncodeCommit(frames));
    std::string text;
    // Nothing is read here. A refusal stays on the socket until the next Pump, WaitPosition or
    // Call takes it.
    if (!cvhost::WriteAll(socket_.get(), {reinterpret_cast<const char*>(request.data()), request.size()}, text)) {
        error = {-ENOTCONN, "the machine's audio stack has gone: " + text};
        return false;
    }
    return true;
}

bool AudioClient::Drain(std::uint64_t written, std::chrono::milliseconds slack, ClientError& error,
                        const std::function<bool()>& interrupted) {
    const std::uint32_t frameBytes = pin_.format.FrameBytes();
    // Eight-bit samples are unsigned, so their silence is the midpoint 0x80; wider samples are
    // silent at 0.
    const std::vector<std::uint8_t> silence(std::size_t{PeriodFrames()} * frameBytes, pin_.format.bits == 8 ? 0x80 : 0);
    const std::uint64_t played = written + LatencyFrames();
    std::uint64_t padded = written;
    // played is the position at which the last written frame has left the output. Padding a buffer
    // beyond it keeps silence, rather than stale samples, ahead of the pin while it is stopped.
    const std::uint64_t padEnd = played + BufferFrames();
    for (;;) {
        // Example at 48000 Hz: written 4800, latency 960, buffer 1920, period 480, position 4000.
        // played 5760, padEnd 7680, room 5920; chunks of 480, 480 and 160 frames are padded and
        // 5920 is committed, then the wait is 1000·1760/48000 = 36 ms plus slack.
        const std::uint64_t room = std::min(padEnd, Frames() + BufferFrames());
        if (padded < room) {
            while (padded < room) {
                const auto frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(room - padded, PeriodFrames()));
                CopyIn(padded, silence.data(), frames);
                padded += frames;
            }
            if (!Commit(padded, error)) return false;
        }
        if (Frames() >= played) return true;
        if (interrupted && interrupted()) {
            error = {-EINTR, "interrupted"};
            return false;
        }
        const auto left = std::chrono::milliseconds(1000 * (played - Frames()) / pin_.format.rate);
        if (!WaitPosition(left + slack, error)) return false;
    }
}

bool AudioClient::Xrun(Direction direction, std::uint64_t clientFrames) const {
    // Capture overruns only once the pin is more than a buffer past what was read. With a
    // 1024-frame buffer and 100 frames read, position 1125 is an xrun and 1124 is not.
    if (direction == Direction::Playback) return Frames() > clientFrames;
    return Frames() > clientFrames + BufferFrames();
}

}  // namespace cvaudio
