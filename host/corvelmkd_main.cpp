// corvelmkd: the machine of one prefix, hosting the corvelmk driver (see daemon.h), with streams through its
// cards' channel pairs and the audio stack over the driver's wave filters.
#include "driver/core/entry/driver_entry.h"
#include "host/audio/ks_wave_backend.h"
#include "host/daemon.h"
#include "host/streams/machine_streams.h"
#include "host/streams/stream_pairs.h"
#include "host/streams/wav_frames.h"

int main(int argc, char** argv) {
    cvstream::MachineStreams streams;
    // A pin the driver refused is worded as the pair's own open would word it.
    const cvaudio::RefusalReason reason = [](const cvaudio::DeviceInfo& device, const cvaudio::PcmFormat& format) {
        const LONG direction = device.direction == cvaudio::Direction::Playback ? corvelmk::kPairPlay
                                                                                : corvelmk::kPairRecord;
        return cvstream::WhyPairCannotOpen(device.card, direction, device.name,
                                           cvstream::PcmFormat(format.channels, format.bits, format.rate));
    };
    // A play stream has been heard once the pump has taken the card's rings behind its last frame.
    const cvaudio::OutputLatency latency = [](const cvaudio::DeviceInfo& device) {
        return cvstream::OutputLatencyFrames(device.card);
    };
    return cvhost::RunDaemon(argc, argv, DriverEntry, &streams, [reason, latency](cvhost::Machine&) {
        return std::make_shared<cvaudio::KsWaveBackend>(reason, latency);
    });
}
