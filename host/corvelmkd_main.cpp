// corvelmkd: the machine of one prefix, hosting the corvelmk driver (see daemon.h), with streams through its
// cards' channel pairs and the audio stack over the driver's wave filters.
#include "driver/core/entry/driver_entry.h"
#include "host/audio/ks_wave_backend.h"
#include "host/daemon.h"
#include "host/streams/card_stats.h"
#include "host/streams/machine_streams.h"
#include "host/streams/stream_pairs.h"
#include "host/streams/wav_frames.h"

namespace {

// The machine's streams of both kinds: those straight through the channel pairs, and the audio stack's pins.
// A card about to go without asking ends both before its board goes, so the pins let go of the driver while it
// is still there (the stack's sessions then tell their clients the card was removed).
class MachineStreamsAndPins final : public cvhost::StreamService {
public:
    MachineStreamsAndPins(cvstream::MachineStreams& streams, std::shared_ptr<cvaudio::KsWaveBackend> pins)
        : streams_(streams), pins_(std::move(pins)) {}

    cvhost::Reply Answer(cvhost::Machine& machine, const cvhost::StreamRequest& request) override {
        return streams_.Answer(machine, request);
    }
    void CloseAll() override { streams_.CloseAll(); }
    void CloseCard(int card, const std::string& why) override {
        streams_.CloseCard(card, why);
        pins_->RetireCard(card);
    }
    bool Abandon(std::uint64_t id, const std::string& why) override { return streams_.Abandon(id, why); }
    void CollectStats(cvhost::Machine& machine, bool reset, cvhost::MachineStats& stats) override {
        cvstream::CollectCardStats(machine, reset, stats);
        streams_.AddWakeLatency(reset, stats);
    }

private:
    cvstream::MachineStreams& streams_;
    std::shared_ptr<cvaudio::KsWaveBackend> pins_;
};

}  // namespace

int main(int argc, char** argv) {
    cvstream::MachineStreams streams;
    // A pin the driver refused is worded as the pair's own open would word it.
    // They read the card's records on the stack's threads: through the filter's device, under its remove lock.
    const cvaudio::RefusalReason reason = [](PDEVICE_OBJECT filterDevice, const cvaudio::DeviceInfo& device,
                                             const cvaudio::PcmFormat& format) {
        const LONG direction = device.direction == cvaudio::Direction::Playback ? corvelmk::kPairPlay
                                                                                : corvelmk::kPairRecord;
        return cvstream::WhyPairCannotOpenOn(filterDevice, direction, device.name,
                                             cvstream::PcmFormat(format.channels, format.bits, format.rate));
    };
    // A play stream has been heard once the pump has taken the card's rings behind its last frame.
    const cvaudio::OutputLatency latency = [](PDEVICE_OBJECT filterDevice, const cvaudio::DeviceInfo&) {
        return cvstream::OutputLatencyFramesOn(filterDevice);
    };
    // A pin's xruns include the blocks the driver missed on its pair.
    const cvaudio::PairMissedBlocks missed = [](PDEVICE_OBJECT filterDevice, const cvaudio::DeviceInfo& device) {
        const LONG direction = device.direction == cvaudio::Direction::Playback ? corvelmk::kPairPlay
                                                                                : corvelmk::kPairRecord;
        return cvstream::PairMissedBlocksOn(filterDevice, direction, device.name);
    };
    const auto pins = std::make_shared<cvaudio::KsWaveBackend>(reason, latency, missed);
    MachineStreamsAndPins both(streams, pins);
    return cvhost::RunDaemon(argc, argv, DriverEntry, &both, [pins](cvhost::Machine&) { return pins; });
}
