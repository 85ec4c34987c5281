/*
 * Runs one play or record stream between a frame source or sink and a channel pair. The client
 * owns a ring buffer that the pair's pump copies to or from, a kernel thread that moves frames
 * between that buffer and the file, and a callback the pump calls at dispatch level. The callback
 * only counts frames moved and wakes the thread once the count reaches wakeAt_; the thread then
 * refills or drains under workMutex_ and sets the next wake point. Creation goes StartThread, then
 * for play a first Refill, then Start. End closes the pair at most once, and only the first ending
 * state sticks.
 */
#include "host/streams/stream_client.h"

#include "driver/core/context/driver_globals.h"
#include "driver/core/context/performance_time.h"
#include "driver/audio/pairs/pair_operations.h"
#include "host/streams/stream_pairs.h"
#include "driver/platform/ke/kernel.h"
#include "os/realtime/realtime_thread.h"

#include <algorithm>
#include <cstring>

namespace cvstream {

using corvelmk::ChannelPair;
using corvelmk::StreamFormat;

// A value outside the enum gives "unknown".
const char* StreamStateName(StreamState state) {
    switch (state) {
    case StreamState::Running:
        return "running";
    case StreamState::Done:
        return "done";
    case StreamState::Failed:
        return "failed";
    }
    return "unknown";
}

StreamClient::StreamClient(corvelmk::CardContext& card, ChannelPair& pair, const StreamFormat& format)
    : card_(card), pair_(pair), format_(format), play_(pair.direction == corvelmk::kPairPlay) {
    // Enough rings that a prefill plus a resumed pair's whole ring never reach round the buffer, and at least
    // kClientBufferSeconds, so a service thread that runs late in real time is not overtaken by the pump.
    const std::uint32_t ring = card.dmaEngine->ringLength;
    const auto least = static_cast<std::uint32_t>(format.rate * kClientBufferSeconds);
    // The buffer is a whole number of rings, at least kClientBufferRings of them, and enough to
    // hold `least` frames. For example, with a ring of 256 frames and `least` of 1000, (1000 +
    // 255) / 256 = 4 rings, so 1024 frames unless kClientBufferRings is larger.
    bufferFrames_ = std::max(kClientBufferRings, (least + ring - 1) / ring) * ring;
    align_ = format.blockAlign;
    // The thread wakes once per this many frames, one of the buffer's parts.
    wakeEvery_ = bufferFrames_ / kClientBufferRings;
    silenceByte_ = format.bytesPerSample == 1 ? 0x80 : 0;  // 8-bit samples are unsigned
    // The buffer starts as silence in the format's own encoding, so anything the pump takes before
    // the first fill plays as silence.
    buffer_.assign(static_cast<std::size_t>(bufferFrames_) * align_, silenceByte_);
}

std::unique_ptr<StreamClient> StreamClient::Play(corvelmk::CardContext& card, ChannelPair& pair,
                                                 std::unique_ptr<FrameSource> source, OpenFailure& failure) {
    const StreamFormat format = source->Format();
    // The direction and format are checked here as well, because these factories can be called
    // without MachineStreams' checks. Every failure here carries code 1.
    if (pair.direction != corvelmk::kPairPlay) {
        failure = {1, 0, std::string(pair.name) + " is not a play pair"};
        return nullptr;
    }
    if (std::string problem = FormatProblem(pair, format); !problem.empty()) {
        failure = {1, 0, problem};
        return nullptr;
    }
    std::unique_ptr<StreamClient> client(new StreamClient(card, pair, format));
    client->source_ = std::move(source);
    // A ring of silence behind the last frame: the pump keeps one ring ahead of the hardware, so when it has
    // taken that much the hardware has played everything before it.
    client->drainAfter_ = 2ull * card.dmaEngine->ringLength;
    if (!client->StartThread(failure)) return nullptr;
    // The first fill comes before Start, so the buffer holds the file's first frames when
    // PrefillPlay runs. A read error here ends the client and becomes the open failure; returning
    // null destroys the client, which stops its thread.
    client->Refill();
    if (client->Ended()) {
        failure = {1, 0, client->Progress().error};
        return nullptr;
    }
    if (!client->Start(failure)) return nullptr;
    return client;
}

std::unique_ptr<StreamClient> StreamClient::Record(corvelmk::CardContext& card, ChannelPair& pair,
                                                   const StreamFormat& format, std::unique_ptr<FrameSink> sink,
                                                   std::uint64_t frames, OpenFailure& failure) {
    if (pair.direction != corvelmk::kPairRecord) {
        failure = {1, 0, std::string(pair.name) + " is not a record pair"};
        return nullptr;
    }
    if (std::string problem = FormatProblem(pair, format); !problem.empty()) {
        failure = {1, 0, problem};
        return nullptr;
    }
    if (frames == 0) {
        failure = {1, 0, "a recording takes at least one frame"};
        return nullptr;
    }
    std::unique_ptr<StreamClient> client(new StreamClient(card, pair, format));
    client->sink_ = std::move(sink);
    // wanted_ limits the drain, and progress_.wanted lets status report the target from the start.
    client->wanted_ = frames;
    client->progress_.wanted = frames;
    if (!client->StartThread(failure) || !client->Start(failure)) return nullptr;
    return client;
}

StreamClient::~StreamClient() {
    // Closing first takes the pair away from the pump, so no more OnPumped calls reach this object
    // while the thread is being stopped.
    Close("cancelled");
    if (threadHandle_ == nullptr) return;
    // quit_ is set before the event, so the woken thread sees it and leaves its loop instead of
    // servicing.
    quit_.store(true);
    KeSetEvent(&wake_, 0, FALSE);
    if (thread_ != nullptr) {
        KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread_);
    }
    ZwClose(threadHandle_);
}

bool StreamClient::StartThread(OpenFailure& failure) {
    // A synchronization event releases one waiter and resets, so several KeSetEvent calls before
    // the thread waits give a single wake-up.
    KeInitializeEvent(&wake_, SynchronizationEvent, FALSE);
    HANDLE handle = nullptr;
    const NTSTATUS status =
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ServiceThread, this);
    if (!NT_SUCCESS(status)) {
        failure = {1, 0, "the stream's thread did not start"};
        return false;
    }
    threadHandle_ = handle;
    PVOID object = nullptr;
    // The handle is referenced as a thread object so the destructor can wait for the thread to
    // end.
    if (NT_SUCCESS(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr))) {
        thread_ = static_cast<PKTHREAD>(object);
    }
    return true;
}

bool StreamClient::Start(OpenFailure& failure) {
    // workMutex_ keeps Service from running on a half-opened pair, and the configuration mutex
    // serialises the pair's setup with the driver's other configuration work.
    std::lock_guard work(workMutex_);
    LockConfiguration();
    ULONG rate = format_.rate;
    LONG code = 0;
    // OpenPair is taken to succeed only on 1. The rate passed by reference goes into the failure
    // with the code, so the message can name the rate involved.
    if (corvelmk::OpenPair(pair_, format_, rate, code) != 1) {
        UnlockConfiguration();
        failure = {code, rate, OpenCodeMeaning(code, rate)};
        return false;
    }
    open_.store(true);
    corvelmk::AttachClientBuffer(pair_, buffer_.data(), static_cast<ULONG>(buffer_.size()));
    // The notify hook is set only after the buffer is attached, so the pump never reports into a
    // buffer the pair does not yet have.
    pair_.owner = this;
    pair_.notify = OnPumped;
    pair_.wdmUse = 1;
    // The block service pumps only for a card whose audio is registered; this client stands where the wave
    // filters' streams will.
    card_.audioRegistered = 1;
    // Play prefills from the buffer already filled by Refill, while record starts capturing
    // straight away.
    const LONG run = play_ ? corvelmk::PrefillPlay(pair_) : corvelmk::RunCapturePair(pair_);
    if (run < 0) {
        // A pair that opened but whose DMA did not start is closed again, so the failed client
        // holds nothing.
        ClosePairLocked();
        UnlockConfiguration();
        failure = {1, 0, "the card's DMA did not start (" + std::to_string(run) + ")"};
        return false;
    }
    UnlockConfiguration();
    return true;
}

void StreamClient::ServiceThread(PVOID self) {
    auto& client = *static_cast<StreamClient*>(self);
    // In real time the stream's thread is a client's audio thread: below the machine's clock thread, above the
    // rest. Refused, it runs at normal priority, as the machine's log already says for the clock thread.
    if (!cvkernel::Kernel::current().isVirtual()) cvrealtime::RequestRealtimeForThisThread(cvrealtime::kClientPriority);
    for (;;) {
        KeWaitForSingleObject(&client.wake_, Executive, KernelMode, FALSE, nullptr);
        // The quit check comes before Service, so a destructor's wake-up never touches the pair or
        // the file.
        if (client.quit_.load()) break;
        // exchange(0) both takes the notify time and re-arms OnPumped's compare_exchange, so only
        // the first notification since the last wake-up is timed.
        if (const ULONGLONG notified = client.notifiedNs_.exchange(0); notified != 0) {
            const ULONGLONG now = corvelmk::PerformanceTimeNs();
            std::lock_guard hold(client.latencyMutex_);
            client.wakeLatency_.Record(now > notified ? now - notified : 0);
        }
        client.Service();
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Dispatch level, card spin lock held: count what the pump moved and wake the thread, nothing more.
void StreamClient::OnPumped(PVOID self) {
    auto& client = *static_cast<StreamClient*>(self);
    const auto size = static_cast<std::ptrdiff_t>(client.buffer_.size());
    const std::ptrdiff_t offset = client.pair_.clientPointer - client.pair_.clientBase;
    // This is the byte distance the pair's pointer moved, wrapped into the buffer. For example,
    // with a size of 4096, a last offset of 3840 and an offset of 256: (256 - 3840) % 4096 =
    // -3584, then +4096 % 4096 = 512 bytes, which at align 4 is 128 frames.
    const std::ptrdiff_t moved = ((offset - client.lastOffset_) % size + size) % size;
    client.lastOffset_ = offset;
    const std::uint64_t pumped =
        client.pumped_.fetch_add(static_cast<std::uint64_t>(moved) / client.align_, std::memory_order_release) +
        static_cast<std::uint64_t>(moved) / client.align_;
    // Below the wake point the callback only counts, which keeps a thread switch from happening on
    // every block.
    if (pumped < client.wakeAt_.load(std::memory_order_acquire)) return;
    ULONGLONG none = 0;
    // The time is set only when none is pending, so the latency runs from the earliest unanswered
    // notification.
    client.notifiedNs_.compare_exchange_strong(none, corvelmk::PerformanceTimeNs());
    KeSetEvent(&client.wake_, 0, FALSE);
}

void StreamClient::Service() {
    std::lock_guard work(workMutex_);
    if (!open_.load()) return;
    if (play_) {
        Refill();
    } else {
        Drain();
    }
    // The next wake-up: a part of the buffer on, or where the stream ends if that comes first. A stream woken
    // per block would cost a thread switch per block and stream, which at small rings is most of the work.
    std::uint64_t next = pumped_.load(std::memory_order_acquire) + wakeEvery_;
    // Once the file has ended, the thread wakes by the frame count at which Refill can declare the
    // stream done.
    if (play_ && sourceEnded_) next = std::min(next, sourceRead_ + drainAfter_);
    // A recording wakes no later than its last wanted frame, so it finishes on time even mid-part.
    if (!play_) next = std::min(next, wanted_);
    wakeAt_.store(next, std::memory_order_release);
}

void StreamClient::Refill() {
    const std::uint64_t pumped = pumped_.load(std::memory_order_acquire);
    // The pump must never pass what has been written. If it has, it played frames the file never
    // supplied, and the stream fails.
    if (pumped > filled_) {
        End(StreamState::Failed, "the pump took " + std::to_string(pumped - filled_) +
                                     " frames the stream had not written yet");
        return;
    }
    // The buffer is kept filled up to one whole buffer ahead of the pump. For example, with 1024
    // frames, filled_ 1000 and pumped 200, the first chunk is min(24, 224) = 24 frames to the
    // buffer's end. The next chunk starts at 0 and takes 200, leaving filled_ at 1224.
    while (filled_ < pumped + bufferFrames_) {
        const auto at = static_cast<std::uint32_t>(filled_ % bufferFrames_);
        const auto chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(bufferFrames_ - at,
                                                                              pumped + bufferFrames_ - filled_));
        std::uint8_t* bytes = buffer_.data() + static_cast<std::size_t>(at) * align_;
        std::uint32_t got = 0;
        if (!sourceEnded_) {
            std::string error;
            const std::int64_t read = source_->Read(bytes, chunk, error);
            if (read < 0) {
                End(StreamState::Failed, error);
                return;
            }
            got = static_cast<std::uint32_t>(read);
            sourceRead_ += got;
            // A short read marks the file's end. After that, every chunk is silence, which gives
            // the drain ring behind the last frame.
            sourceEnded_ = got < chunk;
        }
        std::memset(bytes + static_cast<std::size_t>(got) * align_, silenceByte_,
                    static_cast<std::size_t>(chunk - got) * align_);
        filled_ += chunk;
    }
    {
        std::lock_guard state(stateMutex_);
        // Frames reported stop at the file's length, so silence played after it is not counted.
        // wanted stays 0 until the end has been read.
        progress_.frames = std::min(pumped, sourceRead_);
        progress_.wanted = sourceEnded_ ? sourceRead_ : 0;
    }
    // The stream is done once the pump has taken the drain margin past the last file frame.
    if (sourceEnded_ && pumped >= sourceRead_ + drainAfter_) End(StreamState::Done, "");
}

void StreamClient::Drain() {
    const std::uint64_t pumped = pumped_.load(std::memory_order_acquire);
    // More unsaved frames than the buffer holds means the pump has wrapped over frames still
    // waiting, so those are lost.
    if (pumped - drained_ > bufferFrames_) {
        End(StreamState::Failed, "the pump overwrote " + std::to_string(pumped - drained_ - bufferFrames_) +
                                     " recorded frames before they were saved");
        return;
    }
    while (drained_ < pumped && drained_ < wanted_) {
        const auto at = static_cast<std::uint32_t>(drained_ % bufferFrames_);
        const auto chunk = static_cast<std::uint32_t>(
            std::min<std::uint64_t>({bufferFrames_ - at, pumped - drained_, wanted_ - drained_}));
        std::string error;
        if (!sink_->Write(buffer_.data() + static_cast<std::size_t>(at) * align_, chunk, error)) {
            End(StreamState::Failed, error);
            return;
        }
        drained_ += chunk;
    }
    {
        std::lock_guard state(stateMutex_);
        progress_.frames = drained_;
    }
    // The stream ends as soon as the wanted frames are saved. Frames pumped beyond them are never
    // written.
    if (drained_ >= wanted_) End(StreamState::Done, "");
}

bool StreamClient::Pause() {
    std::lock_guard work(workMutex_);
    // A closed pair cannot be paused, so false tells the caller nothing happened.
    if (!open_.load()) return false;
    LockConfiguration();
    if (play_) {
        // As the render stream pauses: a running pair pauses, one that never ran is only marked.
        if (pair_.paused == 0) {
            if (pair_.running != 0) {
                corvelmk::PausePair(pair_);
            } else {
                pair_.paused = 1;
            }
        }
    } else if (pair_.running != 0 && pair_.paused == 0) {
        corvelmk::PausePair(pair_);
    }
    UnlockConfiguration();
    return true;
}

bool StreamClient::Resume() {
    std::lock_guard work(workMutex_);
    if (!open_.load()) return false;
    LockConfiguration();
    LONG run = 0;
    if (play_) {
        // A play pair that never ran is prefilled before starting. A prefill error skips StartPlay
        // and fails the stream.
        if (pair_.running == 0) run = corvelmk::PrefillPlay(pair_);
        if (run >= 0) run = corvelmk::StartPlay(pair_);
    } else {
        run = corvelmk::RunCapturePair(pair_);
    }
    UnlockConfiguration();
    if (run < 0) {
        End(StreamState::Failed, "the card's DMA did not start (" + std::to_string(run) + ")");
        return false;
    }
    return true;
}

void StreamClient::Close(const std::string& why) {
    std::lock_guard work(workMutex_);
    // Taking workMutex_ waits out a Service in progress. End keeps an earlier Done or Failed state
    // unchanged.
    End(StreamState::Failed, why);
}

StreamProgress StreamClient::Progress() const {
    std::lock_guard state(stateMutex_);
    return progress_;
}

cvwire::LatencyHistogram StreamClient::WakeLatency() const {
    std::lock_guard hold(latencyMutex_);
    return wakeLatency_;
}

void StreamClient::ClearWakeLatency() {
    std::lock_guard hold(latencyMutex_);
    wakeLatency_.Clear();
}

void StreamClient::End(StreamState state, const std::string& error) {
    // Callers hold workMutex_, except the first Refill in Play, which runs before the pair is
    // open.
    LockConfiguration();
    ClosePairLocked();
    UnlockConfiguration();
    std::string why = error;
    if (sink_) {
        std::string trouble;
        // A sink that cannot finish turns even a Done stream into Failed. Its message is joined to
        // any earlier error with "; ", or stands alone when there was none.
        if (!sink_->Finish(trouble)) {
            state = StreamState::Failed;
            why += (why.empty() ? "" : "; ") + trouble;
        }
    }
    std::lock_guard lock(stateMutex_);
    // Only the first ending is recorded. Later calls, such as the destructor's Close after Done,
    // change nothing that status shows.
    if (progress_.state == StreamState::Running) {
        progress_.state = state;
        progress_.error = state == StreamState::Failed ? why : "";
    }
}

void StreamClient::ClosePairLocked() {
    // exchange makes closing happen at most once, however many times End runs. The caller holds
    // the configuration mutex, as the name says.
    if (!open_.exchange(false)) return;
    corvelmk::ClosePair(pair_);
    // The pump skips a closed pair; taking its lock once more waits out a pump that started before the close.
    const bool locked = corvelmk::AcquireHardwareLock(card_) != FALSE;
    pair_.owner = nullptr;
    pair_.notify = nullptr;
    if (locked) corvelmk::ReleaseHardwareLock(card_);
    // wdmUse is cleared only after the hook is gone.
    pair_.wdmUse = 0;
}

void StreamClient::LockConfiguration() {
    // This is one mutex for the whole driver, shared by every client's pair setup.
    KeWaitForSingleObject(&corvelmk::g_driver->configMutex, Executive, KernelMode, FALSE, nullptr);
}

void StreamClient::UnlockConfiguration() { KeReleaseMutex(&corvelmk::g_driver->configMutex, FALSE); }

}  // namespace cvstream
