// The stack's devices: what the backend offers, which of them a client holds, and the pins created on them.
// Every call into the backend goes through here, under one lock, whichever session makes it.
#pragma once

#include "host/audio/audio_backend.h"
#include "host/audio/audio_wire.h"
#include "shared/latency_histogram.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace cvaudio {

// A device's xruns as the machine's statistics show them: since its first pin was opened, or since the last reset.
struct PinCounts {
    DeviceKey device;
    bool open = false;              // a pin is open on it now
    std::uint64_t clientXruns = 0;  // the pin overtook its client
    std::uint64_t machineMissed = 0;  // blocks the machine missed on its pair
    // From a notify of the pin to its session's thread taking it.
    cvwire::LatencyHistogram wake{};

    bool operator==(const PinCounts&) const = default;
};

class AudioDevices {
public:
    // `backend` may be null: a machine whose driver offers no wave filters has no audio device.
    explicit AudioDevices(std::shared_ptr<AudioBackend> backend) : backend_(std::move(backend)) {}

    std::vector<DeviceInfo> List();
    // Holds `key` for one client; a negative errno and `error` when it is not there (-ENODEV, naming the devices
    // of that card and direction that are) or another client holds it (-EBUSY).
    int Claim(const DeviceKey& key, std::string& error);
    void Release(const DeviceKey& key);

    // Negotiates the format with the pin of `key` and creates the pin in Stop; nullptr, a negative errno in
    // `code` and `error` when the device takes no such format (-EINVAL) or the filter refused (-EIO).
    std::unique_ptr<AudioPin> Open(const DeviceKey& key, const OpenRequest& request, PinNotify notify,
                                   int& code, std::string& error);
    // Walks the pin to `target` one step at a time; false and `error` when a step was refused.
    bool MoveTo(AudioPin& pin, PinState target, std::string& error);
    // The pin's byte position and state, read together, and whether its device has gone.
    struct PinWhere {
        std::uint32_t offset = 0;
        PinState state = PinState::Stop;
        bool gone = false;
    };
    PinWhere Where(AudioPin& pin);
    // Whether the pin's device has gone (as its last request found).
    bool Gone(const AudioPin& pin);
    // A number for the next stream a session opens, for the machine's log: 1, 2, ...
    std::uint64_t NextStreamId();
    // The blocks the machine missed on the pin's pair since it was opened (AudioPin::MachineMissedBlocks).
    std::uint64_t MachineMissed(AudioPin& pin);
    // Stops and closes the pin of `key`; what went wrong on the way ("" when nothing did), the pin is closed
    // either way.
    std::string Close(const DeviceKey& key, std::unique_ptr<AudioPin> pin);

    std::size_t OpenPins() const;

    // Adds how long the session of `key`'s pin took to wake after a notify to the device's statistics.
    void CountWake(const DeviceKey& key, std::uint64_t nanoseconds);
    // Adds xruns a session counted on the pin of `key` to the device's statistics.
    void CountXruns(const DeviceKey& key, std::uint64_t client, std::uint64_t machine);
    // Every device that had a pin since the last reset, in the devices' order; with `reset`, their counts go back
    // to 0 and those with no pin open now are forgotten. The pins' own counts (what their clients hear) go on.
    std::vector<PinCounts> Counts(bool reset);

private:
    std::optional<DeviceInfo> FindLocked(const DeviceKey& key);
    // "card 0's playback devices are Corvel MK 1-2, Corvel MK 3-4", or that the card has none.
    std::string DevicesOfCardLocked(const DeviceKey& key);

    std::shared_ptr<AudioBackend> backend_;
    mutable std::mutex mutex_;
    std::set<DeviceKey> claimed_;
    std::size_t openPins_ = 0;
    std::uint64_t streams_ = 0;
    // Apart from the backend's lock: the machine's statistics never wait for a backend call.
    mutable std::mutex countsMutex_;
    std::map<DeviceKey, PinCounts> counts_;
};

}  // namespace cvaudio
