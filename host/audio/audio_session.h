// One client of the audio stack: one connection to the audio socket (audio_wire.h), served on its own thread.
// It holds at most one device and that device's pin; when the client goes (disconnects, dies), the pin is
// stopped and closed, its buffer freed and the device given back.
//
// A pin whose card goes away ends with an error frame ("card N was removed"); a client that goes while its pin
// is not stopped is logged ("audio stream N: its client went away; stopped").
//
// The pin's notifications only wake the session (an eventfd, which also counts them); the session then reads the
// pin's position, turns the byte offset in the cyclic buffer into frames moved since the last stop, and pushes it
// to the client. The offset says where in the buffer the pin is, the count of periods notified how far round it
// has come at least, so a session kept from running for longer than a buffer still counts every frame (as long
// as the port notifies within a buffer less a period of each period's end).
//
// Each position also carries the pin's xruns since it was opened: the client's (XrunCount: a playback client's
// commits behind the pin, a capture client's reads more than a buffer behind it) and the machine's (the blocks
// it missed on the pin's pair, read when a position goes out). Both are added to the device's statistics, and a
// pin that had any says so in the log when it closes ("audio stream 3: 2 xruns (client 1, machine 1)").
#pragma once

#include "host/audio/audio_devices.h"
#include "host/audio/staging_ring.h"
#include "host/audio/xrun_count.h"
#include "host/unique_fd.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace cvaudio {

class AudioSession {
public:
    using Log = std::function<void(const std::string&)>;

    AudioSession(AudioDevices& devices, cvhost::UniqueFd socket, Log log);
    ~AudioSession();
    AudioSession(const AudioSession&) = delete;
    AudioSession& operator=(const AudioSession&) = delete;

    // Serves the client until it goes, a frame breaks the rules, or `quitFd` becomes readable.
    void Run(int quitFd);

private:
    // Answers one request; false when the connection must end.
    bool Answer(FrameKind kind, std::span<const std::uint8_t> payload);
    bool Reply(FrameKind kind, std::span<const std::uint8_t> payload = {});
    bool Fail(FrameKind kind, int code, const std::string& reason);
    bool OnClaim(std::span<const std::uint8_t> payload);
    bool OnOpen(std::span<const std::uint8_t> payload);
    bool OnSetState(std::span<const std::uint8_t> payload);
    bool OnCommit(std::span<const std::uint8_t> payload);
    // Reads the pin's position and pushes it when it changed (or always, with `force`); false when the client
    // is gone.
    bool PushPosition(bool force);
    // The notifications that came since the last call.
    std::uint64_t TakeNotifications();
    // The pin stopped: its position is 0 again.
    void ResetPosition();
    // Looks whether the client has fallen behind the pin at `position`; a new xrun counts for the device too.
    void ObserveClient(std::uint64_t position);
    // Reads the machine's missed blocks on the pin's pair and counts what is new.
    void ReadMachineMissed();
    void ClosePin();
    // The pin's card went away: the pin is closed and the client told (a `kind` frame, -ENODEV); false when the
    // client is gone too.
    bool PinLost(FrameKind kind);
    // The connection ended from the client's side; a stream it left running is logged as stopped.
    void ClientLeft();
    std::string StreamName() const;  // "audio stream 3"

    AudioDevices& devices_;
    cvhost::UniqueFd socket_;
    cvhost::UniqueFd wake_;  // the pin's notifications
    // When the first notify the thread has not yet taken came (steady clock, ns); 0 when none.
    std::atomic<std::uint64_t> notifiedNs_{0};
    Log log_;

    std::optional<DeviceKey> claimed_;
    std::unique_ptr<AudioPin> pin_;
    std::uint64_t streamId_ = 0;    // the machine's number of the pin's stream, for its log
    std::uint64_t bytesMoved_ = 0;  // since the last stop
    std::uint64_t notified_ = 0;    // periods the pin notified since the last stop
    std::uint64_t committed_ = 0;   // straight in the pin's buffer: frames the client has written or read
    // The client's own ring when the pin's buffer is not the length it asked for, and that ring's period.
    std::unique_ptr<StagingRing> staging_;
    std::uint32_t clientPeriodFrames_ = 0;
    std::optional<Position> lastPushed_;
    XrunCount clientXruns_;           // since the pin was opened
    std::uint64_t machineMissed_ = 0;  // since the pin was opened, as last read
};

}  // namespace cvaudio
