// The streams path: the machine's own stream clients, on the channel pairs of the machine in this process.
#include "bench/soak/in_process_machine.h"
#include "bench/soak/soak_clients.h"
#include "host/streams/stream_client.h"
#include "host/streams/stream_pairs.h"
#include "host/streams/wav_frames.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace cvsoak {
namespace {

// A play pair's signal: numbered frames, as many as the run needs.
class NumberedSource final : public cvstream::FrameSource {
public:
    // Builds a 2-channel, 16-bit format at the run's rate, so each frame written below is 4 bytes;
    // the stretch gives the first number and how many frames exist in all.
    NumberedSource(std::uint32_t rate, NumberStretch numbers)
        : format_(cvstream::PcmFormat(2, 16, rate)), first_(numbers.first), frames_(numbers.count) {}
    const corvelmk::StreamFormat& Format() const override { return format_; }
    // Hands out at most the frames left in the stretch and carries the numbering on from where the
    // last call stopped. For example, with 100 frames and 96 already given, a request for 10 gives
    // 4, and every later call gives 0. The error text is never set, so a read never fails.
    std::int64_t Read(std::uint8_t* bytes, std::uint32_t frames, std::string&) override {
        const auto given = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, frames_ - next_));
        WriteNumberedFrames(bytes, NumberAfter(first_, next_), given);
        next_ += given;
        return given;
    }

private:
    corvelmk::StreamFormat format_;
    std::uint64_t first_;
    std::uint64_t frames_;
    // Frames already given, counted from first_; it never passes frames_ because each step adds at
    // most frames_ - next_.
    std::uint64_t next_ = 0;
};

// A record pair's frames, checked as they come.
class CheckingSink final : public cvstream::FrameSink {
public:
    explicit CheckingSink(NumberStretch numbers) : checker_(numbers) {}
    // The lock keeps Result from reading the checker while a write is under way. Returning true in
    // every case means the stream never sees this sink refuse frames.
    bool Write(const std::uint8_t* bytes, std::uint32_t frames, std::string&) override {
        std::lock_guard lock(mutex_);
        checker_.HearBytes(bytes, frames);
        return true;
    }
    // Frames are checked as they arrive, so there is nothing left to do at the end.
    bool Finish(std::string&) override { return true; }
    FrameCheck Result() const {
        std::lock_guard lock(mutex_);
        return checker_.Result();
    }

private:
    // Mutable so the const Result can take the lock.
    mutable std::mutex mutex_;
    FrameChecker checker_;
};

// Start opens the play streams and StartRecording opens the record streams after it, using the
// refs and run length that Start kept. Stop waits for the record streams, gathers their checks and
// latencies, and closes everything before the report is read.
class StreamClients final : public SoakClients {
public:
    explicit StreamClients(const SoakOptions& options) : options_(options) {}

    // The first pair that cannot be found or opened stops the loop with `error` set. Any streams
    // opened before it stay in plays_.
    bool Start(const std::vector<PairRef>& plays, const std::vector<PairRef>& records, double seconds,
               std::string& error) override {
        recordRefs_ = records;
        seconds_ = seconds;
        for (const PairRef& ref : plays) {
            corvelmk::ChannelPair* pair = Find(ref, corvelmk::kPairPlay, error);
            if (pair == nullptr) return false;
            cvstream::OpenFailure failure;
            // The stream takes ownership of its source, so the numbering lives exactly as long as
            // the stream does.
            auto stream = cvstream::StreamClient::Play(*pair->card, *pair,
                                                       std::make_unique<NumberedSource>(options_.rate, ref.numbers), failure);
            if (!stream) {
                error = ref.name + " of card " + std::to_string(ref.card) + ": " + failure.message;
                return false;
            }
            plays_.push_back({ref, std::move(stream)});
        }
        return true;
    }

    bool StartRecording(std::string& error) override {
        // The frames a record stream asks for: the run length times the rate, truncated. For
        // example, 0.5 s at 48000 Hz gives 24000.
        const auto frames = static_cast<std::uint64_t>(seconds_ * options_.rate);
        for (const PairRef& ref : recordRefs_) {
            corvelmk::ChannelPair* pair = Find(ref, corvelmk::kPairRecord, error);
            if (pair == nullptr) return false;
            auto sink = std::make_unique<CheckingSink>(ref.numbers);
            // A raw pointer is kept before the sink moves into the stream. It stays valid only
            // while that stream exists, which is why Stop reads it before the reset.
            CheckingSink* checks = sink.get();
            cvstream::OpenFailure failure;
            auto stream = cvstream::StreamClient::Record(*pair->card, *pair, cvstream::PcmFormat(2, 16, options_.rate),
                                                         std::move(sink), frames, failure);
            if (!stream) {
                error = ref.name + " of card " + std::to_string(ref.card) + " (record): " + failure.message;
                return false;
            }
            records_.push_back({ref, std::move(stream), checks});
        }
        return true;
    }

    void Stop() override {
        // A record stream ends once its frames are in; a little later than the run's end at most.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (Record& record : records_) {
            while (!record.stream->Ended() && std::chrono::steady_clock::now() < giveUp) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // The sink goes with its stream: its counts are taken first.
        for (Record& record : records_) {
            // Latency and progress are read here because the stream is reset a few lines below.
            wakeLatency_->Add(record.stream->WakeLatency());
            const cvstream::StreamProgress progress = record.stream->Progress();
            checks_.push_back(record.checks->Result());
            record.stream.reset();
            // A record stream still Running has not received all the frames it wanted, so it is
            // reported as a failure. For example, it might have 900 of its 24000 frames.
            Note(record.ref, "record",
                 progress.state == cvstream::StreamState::Running
                     ? cvstream::StreamProgress{cvstream::StreamState::Failed, progress.frames, progress.wanted,
                                                "it had " + std::to_string(progress.frames) + " of its " +
                                                    std::to_string(progress.wanted) + " frames when the run ended"}
                     : progress);
        }
        for (Play& play : plays_) {
            wakeLatency_->Add(play.stream->WakeLatency());
            // Play progress goes in unchanged; a Running play stream is not a fault under Note's
            // rule.
            Note(play.ref, "play", play.stream->Progress());
            play.stream.reset();
        }
        records_.clear();
        plays_.clear();
        // snprintf cuts the text at 159 characters plus the terminator, so a longer line is
        // shortened, not overrun.
        char line[160];
        // Percentile takes tenths of a percent (500 for p50, 990 for p99). Dividing by 1e3 turns
        // the histogram's nanoseconds into the microseconds the line prints.
        std::snprintf(line, sizeof line, "streams' wake-up after the DPC's notify: p50 %.1f us, p99 %.1f us, max %.1f us\n",
                      static_cast<double>(wakeLatency_->Percentile(500)) / 1e3,
                      static_cast<double>(wakeLatency_->Percentile(990)) / 1e3,
                      static_cast<double>(wakeLatency_->maximum) / 1e3);
        report_.text += line;
    }

    std::vector<FrameCheck> RecordChecks() const override { return checks_; }

    ClientReport Report() const override { return report_; }

private:
    struct Play {
        PairRef ref;
        std::unique_ptr<cvstream::StreamClient> stream;
    };
    // Holds the sink pointer next to the stream that owns the sink, so its checks can be read
    // before the stream goes.
    struct Record {
        PairRef ref;
        std::unique_ptr<cvstream::StreamClient> stream;
        CheckingSink* checks = nullptr;
    };

    // A stream that failed is a fault; a play stream still running is not (its frames outlast the run), a record
    // stream still running has missed its frames and fails as cancelled when closed.
    void Note(const PairRef& ref, const char* what, const cvstream::StreamProgress& progress) {
        if (progress.state != cvstream::StreamState::Failed) return;
        ++report_.faults;
        report_.text += "card " + std::to_string(ref.card) + ": the " + what + " stream of " + ref.name +
                        " failed: " + progress.error + "\n";
    }

    // Both a missing card and a card without that pair give the same message; `error` is written
    // only when the pair is not found.
    corvelmk::ChannelPair* Find(const PairRef& ref, LONG direction, std::string& error) {
        corvelmk::CardContext* card = cvstream::FindCard(ref.card);
        corvelmk::ChannelPair* pair = card != nullptr ? cvstream::FindPair(*card, direction, ref.name) : nullptr;
        if (pair == nullptr) error = "card " + std::to_string(ref.card) + " has no started " + ref.name;
        return pair;
    }

    SoakOptions options_;
    // Kept by Start for StartRecording, which takes no refs of its own.
    std::vector<PairRef> recordRefs_;
    double seconds_ = 0;
    std::vector<Play> plays_;
    std::vector<Record> records_;
    // One FrameCheck per record stream, in the order the streams were opened.
    std::vector<FrameCheck> checks_;
    ClientReport report_;
    std::unique_ptr<cvwire::LatencyHistogram> wakeLatency_ = std::make_unique<cvwire::LatencyHistogram>();
};

}  // namespace

// The machine argument is not used; pairs are found through cvstream's card lookup when the
// streams open.
std::unique_ptr<SoakClients> MakeStreamClients(InProcessMachine&, const SoakOptions& options) {
    return std::make_unique<StreamClients>(options);
}

}  // namespace cvsoak
