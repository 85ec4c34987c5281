#include "host/audio/audio_session.h"

#include "host/socket_io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

namespace cvaudio {
namespace {

// A request must arrive whole this long after its first byte; a reply or pushed position must leave this fast.
constexpr int kFrameTimeoutMs = 10000;
// While a pin is open and quiet, how often the session looks whether its device is still there: a card taken
// away ends the pin's notifications, and its client must hear of it at once, not when its own wait runs out.
constexpr int kWatchMs = 100;

std::span<const std::uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The time a notify came and the session took it, on the clock the machine's real time runs on.
std::uint64_t SteadyNs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

AudioSession::AudioSession(AudioDevices& devices, cvhost::UniqueFd socket, Log log)
    : devices_(devices), socket_(std::move(socket)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      log_(std::move(log)) {}

AudioSession::~AudioSession() {
    ClosePin();
    if (claimed_) devices_.Release(*claimed_);
}

void AudioSession::Run(int quitFd) {
    std::string error;
    if (!wake_ || !cvhost::SetTimeouts(socket_.get(), kFrameTimeoutMs, error)) {
        log_("an audio client is not served: " + (wake_ ? error : std::string(std::strerror(errno))));
        return;
    }
    for (;;) {
        pollfd fds[3] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}, {quitFd, POLLIN, 0}};
        const int ready = ::poll(fds, 3, pin_ ? kWatchMs : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            log_(std::string("an audio client's poll failed: ") + std::strerror(errno));
            return;
        }
        if (fds[2].revents != 0) return;
        if (const std::uint64_t notified = notifiedNs_.exchange(0); notified != 0 && claimed_) {
            const std::uint64_t now = SteadyNs();
            devices_.CountWake(*claimed_, now > notified ? now - notified : 0);
        }
        if ((ready == 0 || fds[1].revents != 0) && !PushPosition(false)) return;
        if (fds[0].revents == 0) continue;
        std::string head;
        if (!cvhost::ReadExact(socket_.get(), kHeaderBytes, head, error)) {
            // A client that went away between requests is the normal end; one that stopped mid-frame is told.
            if (error != cvhost::kConnectionClosedEarly) Fail(FrameKind::List, -EPROTO, "request cut short: " + error);
            ClientLeft();
            return;
        }
        int code = 0;
        const std::optional<FrameHeader> header =
            ParseHeader(std::span<const std::uint8_t, kHeaderBytes>(Bytes(head).data(), kHeaderBytes), kRequestMagic,
                        code, error);
        if (!header || header->status != 0 || header->kind == FrameKind::Position) {
            Fail(header ? header->kind : FrameKind::List, header ? -EPROTO : code,
                 header ? "a request carries no status and is never a position" : error);
            return;
        }
        std::string payload;
        if (header->length > 0 && !cvhost::ReadExact(socket_.get(), header->length, payload, error)) {
            Fail(header->kind, -EPROTO, "request cut short: " + error);
            ClientLeft();
            return;
        }
        if (!Answer(header->kind, Bytes(payload))) return;
    }
}

bool AudioSession::Answer(FrameKind kind, std::span<const std::uint8_t> payload) {
    switch (kind) {
    case FrameKind::List: {
        if (!payload.empty()) {
            Fail(kind, -EPROTO, "a list request carries nothing");
            return false;
        }
        const std::vector<std::uint8_t> devices = EncodeDevices(devices_.List());
        return Reply(kind, devices);
    }
    case FrameKind::Claim: return OnClaim(payload);
    case FrameKind::Open: return OnOpen(payload);
    case FrameKind::SetState: return OnSetState(payload);
    case FrameKind::Commit: return OnCommit(payload);
    case FrameKind::Position: break;
    }
    return false;
}

bool AudioSession::Reply(FrameKind kind, std::span<const std::uint8_t> payload) {
    const std::vector<std::uint8_t> frame = EncodeFrame({kReplyMagic, kind, 0, 0}, payload);
    std::string error;
    return cvhost::WriteAll(socket_.get(), {reinterpret_cast<const char*>(frame.data()), frame.size()}, error);
}

bool AudioSession::Fail(FrameKind kind, int code, const std::string& reason) {
    const std::vector<std::uint8_t> frame = EncodeError(kind, code, reason);
    std::string error;
    return cvhost::WriteAll(socket_.get(), {reinterpret_cast<const char*>(frame.data()), frame.size()}, error);
}

bool AudioSession::OnClaim(std::span<const std::uint8_t> payload) {
    std::string error;
    const std::optional<DeviceKey> key = DecodeClaim(payload, error);
    if (!key) return Fail(FrameKind::Claim, -EINVAL, error);
    if (claimed_) {
        return Fail(FrameKind::Claim, -EISCONN, "this client already holds " + DescribeDevice(*claimed_));
    }
    if (const int code = devices_.Claim(*key, error); code != 0) return Fail(FrameKind::Claim, code, error);
    claimed_ = *key;
    return Reply(FrameKind::Claim);
}

bool AudioSession::OnOpen(std::span<const std::uint8_t> payload) {
    std::string error;
    const std::optional<OpenRequest> request = DecodeOpen(payload, error);
    if (!request) return Fail(FrameKind::Open, -EINVAL, error);
    if (!claimed_) return Fail(FrameKind::Open, -EBADFD, "claim a device before opening its pin");
    ClosePin();  // a client that sets its parameters again gets a new pin
    int code = 0;
    const int wake = wake_.get();
    std::atomic<std::uint64_t>* notified = &notifiedNs_;
    pin_ = devices_.Open(*claimed_, *request,
                         [wake, notified] {
                             std::uint64_t none = 0;
                             notified->compare_exchange_strong(none, SteadyNs());
                             const std::uint64_t one = 1;
                             // An eventfd that is full (it never is) only means the session is already woken.
                             [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
                         },
                         code, error);
    if (!pin_) return Fail(FrameKind::Open, code, error);
    const std::uint32_t frameBytes = pin_->Format().FrameBytes();
    const std::uint32_t pinBytes = pin_->BufferBytes();
    if (pinBytes == 0 || pinBytes % frameBytes != 0) {
        ClosePin();
        return Fail(FrameKind::Open, -EIO, "the pin's buffer of " + std::to_string(pinBytes) +
                                               " bytes holds no whole number of frames");
    }
    // A pin whose buffer is not the length the client asked for gets the stack's ring of that length in front.
    if (pinBytes != std::uint64_t{request->buffer.frames} * frameBytes) {
        staging_ = StagingRing::Create(claimed_->direction, pin_->Format(), request->buffer.frames, pin_->BufferFd(),
                                       pinBytes / frameBytes, error);
        if (!staging_) {
            ClosePin();
            return Fail(FrameKind::Open, -ENOMEM, error);
        }
    }
    streamId_ = devices_.NextStreamId();
    OpenReply reply{pin_->Format(), staging_ ? request->buffer.frames * frameBytes : pinBytes,
                    staging_ ? request->buffer.periodFrames * frameBytes : pin_->PeriodBytes(), pin_->LatencyFrames()};
    const std::vector<std::uint8_t> frame = EncodeFrame({kReplyMagic, FrameKind::Open, 0, 0}, EncodeOpenReply(reply));
    if (!cvhost::SendWithFd(socket_.get(), frame, staging_ ? staging_->Fd() : pin_->BufferFd(), error)) return false;
    clientPeriodFrames_ = reply.periodBytes / frameBytes;
    log_(StreamName() + ": " + DescribeDevice(*claimed_) + " opened with " + DescribeFormat(reply.format) + ", " +
         std::to_string(reply.bufferBytes) + "-byte buffer" +
         (staging_ ? " in front of the pin's " + std::to_string(pinBytes) : std::string()));
    return PushPosition(true);
}

bool AudioSession::OnCommit(std::span<const std::uint8_t> payload) {
    std::string error;
    const std::optional<std::uint64_t> frames = DecodeCommit(payload, error);
    if (!frames) return Fail(FrameKind::Commit, -EINVAL, error);
    if (!pin_) return Fail(FrameKind::Commit, -EBADFD, "open the device's pin before committing frames");
    const std::uint64_t position = bytesMoved_ / pin_->Format().FrameBytes();
    if (staging_) {
        // Both directions: a capture client commits how far it has read.
        error = staging_->Commit(*frames, position);
    } else {
        error = CommitProblem(claimed_->direction, *frames, committed_, position,
                              pin_->BufferBytes() / pin_->Format().FrameBytes());
        if (error.empty()) committed_ = *frames;
    }
    if (!error.empty()) return Fail(FrameKind::Commit, -EINVAL, error);
    // The committed frames go to the pin at once; the client hears nothing unless the position moved.
    return PushPosition(false);
}

std::string AudioSession::StreamName() const { return "audio stream " + std::to_string(streamId_); }

bool AudioSession::PinLost(FrameKind kind) {
    const std::string why = "card " + std::to_string(claimed_->card) + " was removed";
    log_(StreamName() + ": " + why + "; its pin is closed");
    ClosePin();
    return Fail(kind, -ENODEV, why);
}

void AudioSession::ClientLeft() {
    // A client that stops its pin before it goes has ended its stream; one that leaves it running has died or
    // given up on it.
    if (pin_ && pin_->State() != PinState::Stop) log_(StreamName() + ": its client went away; stopped");
}

bool AudioSession::OnSetState(std::span<const std::uint8_t> payload) {
    std::string error;
    const std::optional<PinState> state = DecodeSetState(payload, error);
    if (!state) return Fail(FrameKind::SetState, -EINVAL, error);
    if (!pin_) return Fail(FrameKind::SetState, -EBADFD, "open the device's pin before setting its state");
    if (!devices_.MoveTo(*pin_, *state, error)) {
        return devices_.Gone(*pin_) ? PinLost(FrameKind::SetState) : Fail(FrameKind::SetState, -EIO, error);
    }
    if (*state == PinState::Stop) ResetPosition();
    return Reply(FrameKind::SetState) && PushPosition(true);
}

std::uint64_t AudioSession::TakeNotifications() {
    std::uint64_t count = 0;
    if (::read(wake_.get(), &count, sizeof count) != sizeof count) return 0;  // none (EAGAIN)
    return count;
}

bool AudioSession::PushPosition(bool force) {
    if (!pin_) return true;
    // The periods notified are counted before the offset is read: the pin had passed each of them by then.
    notified_ += TakeNotifications();
    const auto [offset, state, gone] = devices_.Where(*pin_);
    if (gone) return PinLost(FrameKind::Position);
    const std::uint64_t size = pin_->BufferBytes();
    if (offset < size) {
        // The offset says where in the buffer the pin is; the moves since the last read and the periods notified
        // say how far round it has come at least: the first place at that offset from there on is where it is.
        const std::uint64_t least = std::max(bytesMoved_, notified_ * pin_->PeriodBytes());
        bytesMoved_ = least + (offset + size - least % size) % size;
    }
    Position position{bytesMoved_ / pin_->Format().FrameBytes(), state};
    if (staging_) staging_->Move(position.frames);
    ObserveClient(position.frames);
    position.clientXruns = clientXruns_.Count();
    // Behind the stack's ring the client hears once per period of its own (at the first notification past its
    // end, with the position as it is), as from a pin of its buffer's length; an xrun it hears at once.
    const std::uint64_t step = staging_ ? clientPeriodFrames_ : 1;
    if (!force && lastPushed_ && lastPushed_->frames / step == position.frames / step &&
        lastPushed_->state == position.state && lastPushed_->clientXruns == position.clientXruns) {
        return true;
    }
    ReadMachineMissed();
    position.machineXruns = machineMissed_;
    lastPushed_ = position;
    const std::vector<std::uint8_t> frame =
        EncodeFrame({kReplyMagic, FrameKind::Position, 0, 0}, EncodePosition(position));
    std::string error;
    return cvhost::WriteAll(socket_.get(), {reinterpret_cast<const char*>(frame.data()), frame.size()}, error);
}

void AudioSession::ClosePin() {
    if (!pin_) return;
    ReadMachineMissed();  // what the pair missed since the last position still counts for the device
    if (const std::uint64_t xruns = clientXruns_.Count() + machineMissed_; xruns != 0) {
        log_(StreamName() + ": " + std::to_string(xruns) + (xruns == 1 ? " xrun" : " xruns") + " (client " +
             std::to_string(clientXruns_.Count()) + ", machine " + std::to_string(machineMissed_) + ")");
    }
    staging_.reset();  // it writes into the pin's buffer
    const std::string trouble = devices_.Close(*claimed_, std::move(pin_));
    if (!trouble.empty()) log_("audio: closing the pin of " + DescribeDevice(*claimed_) + ": " + trouble);
    ResetPosition();
    lastPushed_.reset();
    clientXruns_ = XrunCount();
    machineMissed_ = 0;
}

void AudioSession::ResetPosition() {
    TakeNotifications();  // of the run before the stop: the stopped pin sends no more
    bytesMoved_ = 0;
    notified_ = 0;
    committed_ = 0;
    clientXruns_.Restart();
    if (staging_) staging_->Reset();
}

void AudioSession::ObserveClient(std::uint64_t position) {
    const std::uint64_t client = staging_ ? staging_->Committed() : committed_;
    const std::uint32_t buffer = staging_ ? staging_->Frames() : pin_->BufferBytes() / pin_->Format().FrameBytes();
    if (clientXruns_.Observe(claimed_->direction, position, client, buffer)) devices_.CountXruns(*claimed_, 1, 0);
}

void AudioSession::ReadMachineMissed() {
    const std::uint64_t missed = devices_.MachineMissed(*pin_);
    if (missed <= machineMissed_) return;
    devices_.CountXruns(*claimed_, 0, missed - machineMissed_);
    machineMissed_ = missed;
}

}  // namespace cvaudio
