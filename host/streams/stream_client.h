// A client of one channel pair, as the audio stack's stream is below the wave filters: it opens the pair with
// a format and a cyclic client buffer, runs, pauses and stops it through the pair operations, and keeps the
// buffer fed (play) or drained (record) as the pump notifies: once a quarter of its buffer has moved, not at
// every block.
//
// Threads. Pair operations run at passive level with the driver's configuration mutex held, on the caller's
// thread (open, pause, resume, close) or on the stream's own system thread (the stop at the end). The pump's
// notify runs at dispatch level inside the block service: it only counts the frames the pump moved and wakes
// the system thread, which does the file work at passive level. In virtual time that thread runs at the
// kernel's scheduling points, so a test sees the same frames on every run.
//
// Play ends once every frame of the source, and a ring of silence behind it, has gone through the pump: the
// hardware has then played the last frame. Record ends when the frames asked for are in the sink.
#pragma once

#include "driver/core/context/card_context.h"
#include "host/streams/frame_io.h"
#include "shared/latency_histogram.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace cvstream {

// The client buffer holds at least this many rings of frames (a prefill takes one ring and a resumed pair one
// more at once, so the pump never laps the client between two notifies) and at least this many seconds.
constexpr std::uint32_t kClientBufferRings = 4;
constexpr double kClientBufferSeconds = 0.2;

enum class StreamState { Running, Done, Failed };
const char* StreamStateName(StreamState state);

struct StreamProgress {
    StreamState state = StreamState::Running;
    std::uint64_t frames = 0;  // play: source frames the pump has taken; record: frames in the sink
    std::uint64_t wanted = 0;  // play: the source's frames once its end was read (else 0); record: asked for
    std::string error;         // Failed: why
};

// Why a stream did not open: the OpenPair code (1 when the failure was elsewhere) and a line for people.
struct OpenFailure {
    LONG code = 1;
    ULONG rate = 0;
    std::string message;
};

class StreamClient {
public:
    // Opens the play pair for the source's format, prefills the client buffer and the ring, and runs the pair.
    // nullptr and `failure` when the format does not fit the pair or the pair does not open or run.
    static std::unique_ptr<StreamClient> Play(corvelmk::CardContext& card, corvelmk::ChannelPair& pair,
                                              std::unique_ptr<FrameSource> source, OpenFailure& failure);
    // Opens the record pair for `format` and runs capture until `frames` frames are in the sink.
    static std::unique_ptr<StreamClient> Record(corvelmk::CardContext& card, corvelmk::ChannelPair& pair,
                                                const corvelmk::StreamFormat& format,
                                                std::unique_ptr<FrameSink> sink, std::uint64_t frames,
                                                OpenFailure& failure);
    // Closes the pair when that has not happened (the stream then fails as cancelled) and ends the thread.
    ~StreamClient();
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    // The stream states pause and run, as the audio stack sets them. False once the stream has ended.
    bool Pause();
    bool Resume();
    // Stops and closes the pair now; a stream still running fails with `why`.
    void Close(const std::string& why);

    StreamProgress Progress() const;
    // How long the stream's thread took to start its work after the block service notified it: from the first
    // notify it had not yet served to the moment it woke. Kept until cleared.
    cvwire::LatencyHistogram WakeLatency() const;
    void ClearWakeLatency();
    bool Ended() const { return Progress().state != StreamState::Running; }
    corvelmk::ChannelPair& Pair() const { return pair_; }
    const corvelmk::StreamFormat& Format() const { return format_; }

private:
    StreamClient(corvelmk::CardContext& card, corvelmk::ChannelPair& pair, const corvelmk::StreamFormat& format);

    // Opens the pair, attaches the buffer and runs it; false with `failure` (the pair closed again).
    bool Start(OpenFailure& failure);
    bool StartThread(OpenFailure& failure);
    static void ServiceThread(PVOID self);
    static void OnPumped(PVOID self);
    // Passive-level work after a notify.
    void Service();
    void Refill();
    void Drain();
    // Closes the pair (once) and records how the stream ended.
    void End(StreamState state, const std::string& error);
    void ClosePairLocked();
    void LockConfiguration();
    void UnlockConfiguration();

    corvelmk::CardContext& card_;
    corvelmk::ChannelPair& pair_;
    const corvelmk::StreamFormat format_;
    const bool play_;
    std::unique_ptr<FrameSource> source_;
    std::unique_ptr<FrameSink> sink_;

    std::vector<std::uint8_t> buffer_;
    std::uint32_t bufferFrames_ = 0;
    std::uint32_t align_ = 0;
    std::uint8_t silenceByte_ = 0;

    // Written by the pump's notify only.
    std::ptrdiff_t lastOffset_ = 0;
    std::atomic<std::uint64_t> pumped_{0};  // frames the pump took from (play) or put into (record) the buffer
    std::atomic<ULONGLONG> notifiedNs_{0};  // the first notify the thread has not yet served; 0 when none
    // The thread is woken once the pump has moved this far: a quarter of the buffer beyond where it last
    // served, or the stream's end.
    std::atomic<std::uint64_t> wakeAt_{0};
    std::uint32_t wakeEvery_ = 0;

    // The service thread's own.
    std::uint64_t filled_ = 0;       // play: frames written into the buffer, silence after the source included
    std::uint64_t sourceRead_ = 0;   // play: frames the source gave
    bool sourceEnded_ = false;
    std::uint64_t drainAfter_ = 0;   // play: frames of silence the pump takes after the source's last
    std::uint64_t drained_ = 0;      // record: frames handed to the sink
    std::uint64_t wanted_ = 0;       // record

    std::atomic<bool> open_{false};
    KEVENT wake_{};
    std::atomic<bool> quit_{false};
    HANDLE threadHandle_ = nullptr;
    PKTHREAD thread_ = nullptr;

    std::mutex workMutex_;  // one of Service, Pause, Resume, Close at a time
    mutable std::mutex stateMutex_;
    StreamProgress progress_;
    mutable std::mutex latencyMutex_;  // the thread's records against a reader's copy or clear
    cvwire::LatencyHistogram wakeLatency_{};
};

}  // namespace cvstream
