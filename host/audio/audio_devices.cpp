/*
 * Serves the stack's devices from the backend under `mutex_`: it keeps the set of claimed keys,
 * counts open pins and numbers streams. It also keeps per-device statistics in `counts_` under the
 * separate `countsMutex_`. A session claims a key, then opens a pin, which looks the device up
 * again, intersects the format and asks the backend to create it. It then walks the pin's state
 * with `MoveTo` and finally hands the pin back to `Close`. Where both locks are held, `mutex_` is
 * taken first, as in `Open`.
 */
#include "host/audio/audio_devices.h"

#include <cerrno>

namespace cvaudio {

std::vector<DeviceInfo> AudioDevices::List() {
    const std::lock_guard hold(mutex_);
    return backend_ ? backend_->Devices() : std::vector<DeviceInfo>{};
}

// The caller holds `mutex_`. Each call asks the backend for a fresh list, so a device removed
// after it was claimed is not found. A device matches on card, direction and name only; its ranges
// play no part, and the first match wins.
std::optional<DeviceInfo> AudioDevices::FindLocked(const DeviceKey& key) {
    if (!backend_) return std::nullopt;
    for (DeviceInfo& device : backend_->Devices()) {
        if (device.card == key.card && device.direction == key.direction && device.name == key.name) {
            return std::move(device);
        }
    }
    return std::nullopt;
}

// Example: card 0 with no capture filter gives "card 0 has no capture device".
std::string AudioDevices::DevicesOfCardLocked(const DeviceKey& key) {
    if (!backend_) return "its driver offers no audio devices";
    std::string names;
    for (const DeviceInfo& device : backend_->Devices()) {
        if (device.card != key.card || device.direction != key.direction) continue;
        names += (names.empty() ? "" : ", ") + device.name;
    }
    const std::string of = "card " + std::to_string(key.card);
    return names.empty() ? of + " has no " + DirectionName(key.direction) + " device"
                         : of + "'s " + DirectionName(key.direction) + " devices are " + names;
}

int AudioDevices::Claim(const DeviceKey& key, std::string& error) {
    const std::lock_guard hold(mutex_);
    // The device must be present before the key is taken; a key already in `claimed_` makes the
    // insert fail, whichever client holds it.
    if (!FindLocked(key)) {
        error = "the machine has no " + DescribeDevice(key) + "; " + DevicesOfCardLocked(key);
        return -ENODEV;
    }
    if (!claimed_.insert(key).second) {
        error = DescribeDevice(key) + " is in use by another client";
        return -EBUSY;
    }
    return 0;
}

void AudioDevices::Release(const DeviceKey& key) {
    const std::lock_guard hold(mutex_);
    claimed_.erase(key);
}

std::unique_ptr<AudioPin> AudioDevices::Open(const DeviceKey& key, const OpenRequest& request, PinNotify notify,
                                             int& code, std::string& error) {
    const std::lock_guard hold(mutex_);
    const std::optional<DeviceInfo> device = FindLocked(key);
    if (!device) {
        code = -ENODEV;
        error = DescribeDevice(key) + " has gone";
        return nullptr;
    }
    // On a refusal the message lists every range of the device, e.g. "… takes no stream of 2 ch 16
    // bit 48000 Hz; it takes 1-2 ch 24 bit 44100-48000 Hz".
    const std::optional<PcmFormat> format = backend_->Intersect(*device, request.format);
    if (!format) {
        code = -EINVAL;
        error = DescribeDevice(key) + " takes no stream of " + DescribeFormat(request.format) + "; it takes";
        for (const FormatRange& range : device->ranges) error += " " + DescribeRange(range);
        return nullptr;
    }
    // The backend fills `error`, which is then wrapped with the device's name.
    std::unique_ptr<AudioPin> pin = backend_->Open(*device, *format, request.buffer, std::move(notify), error);
    if (!pin) {
        code = -EIO;
        // Worded as the pair a stream opens directly says it.
        error = key.name + " of card " + std::to_string(key.card) + " cannot open: " + error;
        return nullptr;
    }
    ++openPins_;
    // `countsMutex_` is taken while `mutex_` is still held, and the device's entry is created if
    // it has none.
    const std::lock_guard counting(countsMutex_);
    PinCounts& counts = counts_[key];
    counts.device = key;
    counts.open = true;
    return pin;
}

bool AudioDevices::MoveTo(AudioPin& pin, PinState target, std::string& error) {
    const std::lock_guard hold(mutex_);
    while (pin.State() != target) {
        const auto now = static_cast<std::uint32_t>(pin.State());
        // Steps one state toward `target`. Example: from Stop (0) to Run (3) it sets 1, 2, 3; back
        // it sets 2, 1, 0. After a refusal the pin stays where the last accepted step left it.
        const auto next = static_cast<PinState>(now < static_cast<std::uint32_t>(target) ? now + 1 : now - 1);
        if (!pin.SetState(next, error)) {
            error = std::string("the pin refused ") + PinStateName(next) + ": " + error;
            return false;
        }
    }
    return true;
}

AudioDevices::PinWhere AudioDevices::Where(AudioPin& pin) {
    const std::lock_guard hold(mutex_);
    const std::uint32_t offset = pin.Position();
    return {offset, pin.State(), pin.Gone()};
}

bool AudioDevices::Gone(const AudioPin& pin) {
    const std::lock_guard hold(mutex_);
    return pin.Gone();
}

std::uint64_t AudioDevices::NextStreamId() {
    const std::lock_guard hold(mutex_);
    return ++streams_;
}

std::uint64_t AudioDevices::MachineMissed(AudioPin& pin) {
    const std::lock_guard hold(mutex_);
    return pin.MachineMissedBlocks();
}

std::string AudioDevices::Close(const DeviceKey& key, std::unique_ptr<AudioPin> pin) {
    if (!pin) return "";
    std::string trouble;
    // A pin whose card has gone has nothing left to stop.
    if (!Gone(*pin)) MoveTo(*pin, PinState::Stop, trouble);
    {
        const std::lock_guard hold(mutex_);
        // The pin is destroyed under `mutex_`, so its destructor, which ends its notifications,
        // never overlaps another backend call.
        pin.reset();
        --openPins_;
    }
    const std::lock_guard counting(countsMutex_);
    // The entry stays, marked closed, until a reset of `Counts` forgets it.
    if (const auto found = counts_.find(key); found != counts_.end()) found->second.open = false;
    return trouble;
}

void AudioDevices::CountXruns(const DeviceKey& key, std::uint64_t client, std::uint64_t machine) {
    // Nothing to add: skipped so that no entry is created for a device with no xruns.
    if (client == 0 && machine == 0) return;
    const std::lock_guard counting(countsMutex_);
    PinCounts& counts = counts_[key];
    counts.device = key;
    counts.clientXruns += client;
    counts.machineMissed += machine;
}

void AudioDevices::CountWake(const DeviceKey& key, std::uint64_t nanoseconds) {
    const std::lock_guard counting(countsMutex_);
    PinCounts& counts = counts_[key];
    counts.device = key;
    counts.wake.Record(nanoseconds);
}

// Entries come in `std::map` order of `DeviceKey`, and each is copied before any reset. Example:
// an open entry with 3 client xruns is returned with 3 and kept with 0; a closed one is returned
// and then erased.
std::vector<PinCounts> AudioDevices::Counts(bool reset) {
    const std::lock_guard counting(countsMutex_);
    std::vector<PinCounts> counts;
    for (auto it = counts_.begin(); it != counts_.end();) {
        counts.push_back(it->second);
        if (!reset) {
            ++it;
        } else if (it->second.open) {
            it->second.clientXruns = it->second.machineMissed = 0;
            it->second.wake.Clear();
            ++it;
        } else {
            it = counts_.erase(it);
        }
    }
    return counts;
}

std::size_t AudioDevices::OpenPins() const {
    const std::lock_guard hold(mutex_);
    return openPins_;
}

}  // namespace cvaudio
