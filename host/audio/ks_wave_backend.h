// The audio stack's backend over the driver's wave filters: devices, intersection and pins through kernel
// streaming (driver/platform/portcls/ks_client.h), so what the stack plays and records goes through the card's
// channel pairs as any client of the filters would.
#pragma once

#include "driver/platform/io/io_objects.h"
#include "host/audio/audio_backend.h"

#include <memory>
#include <mutex>
#include <set>

namespace cvaudio {

// Lookups in the driver's records of the card a filter belongs to. `filterDevice` is the device the filter is open
// on (the card's adapter device): it stays allocated while the call runs, and the lookup reads the card under
// that device's remove lock (host/streams/stream_pairs.h), so a card going meanwhile is answered with nothing.
// Why the driver refused a pin of `format` on `device`, in words for people ("the card's DMA ring does not fit
// its buffer: ..."), or "" when there is nothing better than the status to say.
using RefusalReason =
    std::function<std::string(PDEVICE_OBJECT filterDevice, const DeviceInfo& device, const PcmFormat& format)>;
// The frames between a playback pin's position on `device` and the output (see AudioPin::LatencyFrames).
using OutputLatency = std::function<std::uint32_t(PDEVICE_OBJECT filterDevice, const DeviceInfo& device)>;
// The blocks the driver counts as missed on the channel pair of `device` (since the card started or its counters
// were last cleared); nothing when the card is going, gone or not running.
using PairMissedBlocks =
    std::function<std::optional<std::uint64_t>(PDEVICE_OBJECT filterDevice, const DeviceInfo& device)>;

// The pins a backend has open, for retiring those of a card.
struct KsPinRegistry {
    std::mutex mutex;
    std::set<AudioPin*> pins;
};

class KsWaveBackend final : public AudioBackend {
public:
    // `reason` words a pin the driver refused (the kernel's status says little); without one the status is told.
    // `latency` tells how far a playback pin's output lags its position (the card's DMA ring behind the pump);
    // without one a drain takes the position for the output. `missed` reads the missed blocks of a pin's pair;
    // without one a pin reports none.
    explicit KsWaveBackend(RefusalReason reason = {}, OutputLatency latency = {}, PairMissedBlocks missed = {})
        : reason_(std::move(reason)), latency_(std::move(latency)), missed_(std::move(missed)) {}

    // One device per streaming pin of every filter in KSCATEGORY_AUDIO, named by the filter's friendly name; the
    // card is the one in the filter's subdevice name ("corvelmk" CARD GROUP PAIR, four hex digits each).
    std::vector<DeviceInfo> Devices() override;
    // The filter's data-range intersection for `wanted`: when the driver proposes its channels, bits and rate the
    // pin takes `wanted` as it is (packed samples; the driver checks the format again when the pin is created).
    std::optional<PcmFormat> Intersect(const DeviceInfo& device, const PcmFormat& wanted) override;
    // Creates the streaming pin with `format`. The cyclic buffer is the driver's (60 ms of audio); `buffer`
    // cannot change it (the stack puts a ring of the client's length in front of it).
    std::unique_ptr<AudioPin> Open(const DeviceInfo& device, const PcmFormat& format, const BufferRequest& buffer,
                                   PinNotify notify, std::string& error) override;

    // Card `card` is about to go: its open pins let go of the driver now, while it is there, from whatever thread
    // the machine takes the card away on (AudioPin::Retire); the stack's sessions then tell their clients. The
    // number of pins retired.
    std::size_t RetireCard(int card);

private:
    RefusalReason reason_;
    OutputLatency latency_;
    PairMissedBlocks missed_;
    std::shared_ptr<KsPinRegistry> registry_ = std::make_shared<KsPinRegistry>();
};

}  // namespace cvaudio
