// The low-latency path: one client of the library over every card, as an application with every pair attached,
// writing numbered frames into the play pairs' halves and checking the record pairs' halves in its callback.
#include "bench/soak/daemon_machine.h"
#include "bench/soak/soak_clients.h"
#include "lowlatency/asio_driver.h"
#include "lowlatency/ring_samples.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace cvsoak {
namespace {

// The ring's 24-bit sample of a 16-bit one, and back.
std::int32_t WordOf16(std::uint16_t sample) { return cvasio::WordOfSample(static_cast<std::int32_t>(sample) << 8); }
// WordOf16 shifts the 16-bit sample left by 8 into the top of a 24-bit sample before the library
// makes it a ring word. SixteenOf takes the word's sample and shifts it back right by 8.
std::int32_t SixteenOf(std::int32_t word) { return cvasio::SampleOfWord(word) >> 8; }

std::string Micros(std::int64_t nanos) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f us", static_cast<double>(nanos) / 1000.0);
    return text;
}

// Start opens one driver over every card and finds each pair. It then creates the unit, sets the
// rate, creates the buffers, binds them and starts the driver with Switch as its callback. From
// then on the play pairs are written on every switch, but the record pairs are checked only after
// StartRecording. Stop keeps the driver's stats and errors for Report before releasing it.
class AsioClients final : public SoakClients {
public:
    AsioClients(DaemonMachine& machine, const SoakOptions& options) : machine_(machine), options_(options) {}
    // Stop returns at once when driver_ is already gone, so calling it again here does nothing.
    ~AsioClients() override { Stop(); }

    bool Start(const std::vector<PairRef>& plays, const std::vector<PairRef>& records, double seconds,
               std::string& error) override {
        // Each record pair checks this many frames and ignores the rest.
        wanted_ = static_cast<std::uint64_t>(seconds * options_.rate);
        cvasio::AsioError failure;
        driver_ = cvasio::AsioDriver::Open(machine_.RuntimeDir(), failure);
        if (!driver_) return Failed("the low-latency device: " + failure.message, error);
        std::vector<const cvasio::PairEntry*> chosen;
        // Play pairs become outputs and record pairs become inputs. chosen lists the plays first
        // and then the records, and that list is what CreateUnit receives.
        for (const auto& [list, input] : {std::pair{&plays, false}, std::pair{&records, true}}) {
            for (const PairRef& ref : *list) {
                const cvasio::PairEntry* entry = driver_->FindPair(static_cast<std::uint32_t>(ref.card), ref.name, input);
                if (entry == nullptr) {
                    return Failed("the low-latency device has no " + ref.name + " of card " + std::to_string(ref.card),
                                  error);
                }
                chosen.push_back(entry);
                (input ? inputs_ : outputs_).push_back({entry, nullptr, nullptr, ref.numbers.first, 0, FrameChecker(ref.numbers)});
            }
        }
        // The cards' DMA blocks are the buffers: their size is the one the ring gives.
        const std::optional<cvasio::Description> current = driver_->Describe(failure);
        if (!current) return Failed(failure.message, error);
        // The buffer size is read before the unit exists and used both for CreateUnit and for
        // CreateBuffers.
        const auto size = static_cast<std::uint32_t>(current->preferredSize);
        if (!driver_->CreateUnit(chosen, size, failure)) return Failed(failure.message, error);
        // The unit is described again because its rate and latencies are what the header reports.
        const std::optional<cvasio::Description> unit = driver_->Describe(failure);
        if (!unit) return Failed(failure.message, error);
        if (unit->sampleRate != options_.rate && !driver_->SetSampleRate(options_.rate, failure)) {
            return Failed("the unit runs at " + std::to_string(unit->sampleRate) + " Hz and cannot be set to " +
                              std::to_string(options_.rate) + ": " + failure.message,
                          error);
        }
        // The buffers must exist before Bind can find each pair's channel buffers.
        if (!driver_->CreateBuffers(size, failure)) return Failed(failure.message, error);
        if (!Bind(driver_->Outputs(), driver_->Pairs().outputs, outputs_, error) ||
            !Bind(driver_->Inputs(), driver_->Pairs().inputs, inputs_, error)) {
            return false;
        }
        header_ = "low-latency client: " + std::to_string(size) + " samples a buffer, " +
                  std::to_string(unit->inputLatency) + " / " + std::to_string(unit->outputLatency) +
                  " samples latency in / out";
        // From here on, Switch runs on the library's thread. outputs_ and inputs_ are fully bound
        // before this point and are not changed afterwards.
        if (!driver_->Start([this](const cvasio::BufferSwitch& change) { Switch(change); }, failure)) {
            return Failed(failure.message, error);
        }
        header_ += ", switch thread " + std::string(driver_->ThreadScheduling().granted ? "SCHED_FIFO" : "normal: ") +
                   (driver_->ThreadScheduling().granted ? "" : driver_->ThreadScheduling().message);
        return true;
    }

    bool StartRecording(std::string&) override {
        recording_.store(true);
        return true;
    }

    void Stop() override {
        if (!driver_) return;
        cvasio::AsioError failure;
        // The stats and thread error are copied before Release so that Report can still read them
        // once the driver is gone.
        if (driver_->Running() && !driver_->Stop(failure)) stopError_ = failure.message;
        stats_ = driver_->Stats();
        threadError_ = driver_->ThreadError();
        driver_->Release();
        driver_.reset();
    }

    std::vector<FrameCheck> RecordChecks() const override {
        std::vector<FrameCheck> checks;
        for (const Side& input : inputs_) checks.push_back(input.checker.Result());
        return checks;
    }

    ClientReport Report() const override {
        ClientReport report;
        report.text = header_ + "\n";
        report.text += "low-latency switches " + std::to_string(stats_.switches) + ", missed " +
                       std::to_string(stats_.missed + stats_.late) + " (skipped " + std::to_string(stats_.missed) +
                       ", late " + std::to_string(stats_.late) + ")";
        if (stats_.latency) {
            report.text += "; notification latency p50 " + Micros(stats_.latency->p50) + ", p99 " +
                           Micros(stats_.latency->p99) + ", max " + Micros(stats_.latency->max);
        } else {
            report.text += "; notification latency: " + stats_.latencyNote;
        }
        report.text += "\n";
        // Skipped switches and late switches both count as faults, and each stored error adds one
        // more.
        report.faults = stats_.missed + stats_.late;
        for (const std::string& why : {threadError_, stopError_}) {
            if (why.empty()) continue;
            ++report.faults;
            report.text += "the low-latency client failed: " + why + "\n";
        }
        return report;
    }

private:
    struct Side {
        const cvasio::PairEntry* entry = nullptr;
        const cvasio::ChannelBuffer* left = nullptr;
        const cvasio::ChannelBuffer* right = nullptr;
        // Start overwrites this default with the pair's own first number.
        std::uint64_t first = kFirstFrame;  // play: the number of its first frame
        std::uint64_t frames = 0;  // numbered frames written (play) or checked (record)
        FrameChecker checker;
    };

    bool Failed(const std::string& why, std::string& error) {
        error = why;
        return false;
    }

    // Finds each pair's two channel buffers: a buffer's channel counts the device's pairs of its direction.
    static bool Bind(const std::vector<cvasio::ChannelBuffer>& buffers, const std::vector<cvasio::PairEntry>& entries,
                     std::vector<Side>& sides, std::string& error) {
        for (const cvasio::ChannelBuffer& buffer : buffers) {
            // Channels come in pairs. For example, channels 0 and 1 are the left and right of
            // entries[0], and channel 5 is the right of entries[2]. A side takes the buffer only
            // if its entry pointer is that very element of entries.
            const auto index = static_cast<std::size_t>(buffer.channel) / 2;
            for (Side& side : sides) {
                if (index < entries.size() && side.entry == &entries[index]) {
                    ((buffer.channel & 1) != 0 ? side.right : side.left) = &buffer;
                }
            }
        }
        for (const Side& side : sides) {
            // Any side left without both buffers makes Start fail.
            if (side.left == nullptr || side.right == nullptr) {
                error = "the low-latency unit gave no buffers for " + side.entry->name;
                return false;
            }
        }
        return true;
    }

    // On the library's switch thread.
    void Switch(const cvasio::BufferSwitch& change) {
        // The parity of change.index picks the half, so switches 0, 2, 4 use half 0.
        const std::uint32_t half = change.index & 1;
        for (Side& out : outputs_) {
            std::int32_t* left = out.left->half[half];
            std::int32_t* right = out.right->half[half];
            for (std::uint32_t i = 0; i < change.frames; ++i) {
                // Numbering carries on across switches. For example, with first 1 and two earlier
                // switches of 256 frames, this switch starts at NumberAfter(1, 512).
                const FrameSamples samples = EncodeFrame(NumberAfter(out.first, out.frames + i));
                left[i] = WordOf16(samples.left);
                right[i] = WordOf16(samples.right);
            }
            out.frames += change.frames;
        }
        // Outputs are written from the first switch, while inputs are only checked once recording_
        // is set.
        if (!recording_.load(std::memory_order_relaxed)) return;
        for (Side& in : inputs_) {
            const std::int32_t* left = in.left->half[half];
            const std::int32_t* right = in.right->half[half];
            // Once an input has checked wanted_ frames, the rest of its data is ignored.
            for (std::uint32_t i = 0; i < change.frames && in.frames < wanted_; ++i, ++in.frames) {
                in.checker.Hear(DecodeFrame(SixteenOf(left[i]), SixteenOf(right[i])));
            }
        }
    }

    DaemonMachine& machine_;
    SoakOptions options_;
    std::uint64_t wanted_ = 0;
    std::unique_ptr<cvasio::AsioDriver> driver_;
    std::vector<Side> outputs_, inputs_;
    std::atomic<bool> recording_{false};
    std::string header_, stopError_, threadError_;
    cvasio::SwitchStats stats_;
};

}  // namespace

std::unique_ptr<SoakClients> MakeAsioClients(DaemonMachine& machine, const SoakOptions& options) {
    return std::make_unique<AsioClients>(machine, options);
}

}  // namespace cvsoak
