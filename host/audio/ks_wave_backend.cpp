#include "host/audio/ks_wave_backend.h"

#include "driver/platform/io/io_device.h"
#include "driver/platform/io/io_manager.h"
#include "driver/platform/io/target_events.h"
#include "driver/platform/ke/kernel.h"
#include "driver/platform/portcls/ks_client.h"
#include "host/audio/audio_wire.h"

#include <algorithm>
#include <mutex>
#include <cstring>
#include <sstream>
#include <unistd.h>

namespace cvaudio {
namespace {

// "corvelmk" then the card, group and pair as four hex digits each.
constexpr std::size_t kCardDigitsAt = 8;
constexpr std::size_t kCardDigits = 4;
// The port notifies each time the pump moved frames, at least the smallest half ring of the DMA engine: the
// stack counts notifications as a floor of what the pin has moved, so a floor is what it is told.
constexpr std::uint32_t kFramesPerNotifyAtLeast = 16;

std::optional<int> CardOf(const std::string& subdevice) {
    if (subdevice.size() < kCardDigitsAt + kCardDigits) return std::nullopt;
    int card = 0;
    std::istringstream digits(subdevice.substr(kCardDigitsAt, kCardDigits));
    if (!(digits >> std::hex >> card)) return std::nullopt;
    return card;
}

Direction DirectionOf(const cvks::PinInfo& pin) {
    return pin.dataFlow == KSPIN_DATAFLOW_IN ? Direction::Playback : Direction::Capture;
}

bool IsAudioRange(const std::vector<UCHAR>& bytes, KSDATARANGE_AUDIO& range) {
    if (bytes.size() < sizeof range) return false;
    std::memcpy(&range, bytes.data(), sizeof range);
    return range.DataRange.FormatSize >= sizeof range && range.DataRange.MajorFormat == KSDATAFORMAT_TYPE_AUDIO &&
           range.DataRange.SubFormat == KSDATAFORMAT_SUBTYPE_PCM;
}

std::vector<FormatRange> RangesOf(const cvks::PinInfo& pin) {
    std::vector<FormatRange> ranges;
    for (const std::vector<UCHAR>& bytes : pin.dataRanges) {
        KSDATARANGE_AUDIO audio{};
        if (!IsAudioRange(bytes, audio) || audio.MaximumChannels == 0) continue;
        const FormatRange range{1, std::min<std::uint32_t>(audio.MaximumChannels, kMaxChannels),
                                audio.MinimumBitsPerSample, audio.MaximumBitsPerSample,
                                audio.MinimumSampleFrequency, audio.MaximumSampleFrequency};
        // The specifiers (WAVEFORMATEX, DSOUND) repeat one range.
        if (std::find(ranges.begin(), ranges.end(), range) == ranges.end()) ranges.push_back(range);
    }
    return ranges;
}

bool IsStreamingPin(const cvks::PinInfo& pin) { return pin.communication == KSPIN_COMMUNICATION_SINK; }

std::string StatusText(NTSTATUS status) {
    std::ostringstream hex;
    hex << "status 0x" << std::hex << static_cast<std::uint32_t>(status);
    return hex.str();
}

// The filter of `device` opened, with the id of its streaming pin of the device's direction.
struct OpenedFilter {
    std::unique_ptr<cvks::KsFilterHandle> filter;
    ULONG pinId = 0;
    std::string link;
    // The device its requests go to (the card's adapter device, the top of the stack when it was opened),
    // referenced by the filter's file while it is open.
    PDEVICE_OBJECT device = nullptr;
};

// Whether the filter's interface link is still among the machine's audio filters: a card that was removed or
// stopped took its filters' interfaces along, and its pins answer nothing any more.
bool Listed(const std::string& link) {
    for (const cvks::FilterInfo& info : cvks::EnumerateFilters(KSCATEGORY_AUDIO)) {
        if (info.link == link) return true;
    }
    return false;
}

std::optional<OpenedFilter> OpenFilterOf(const DeviceInfo& device, std::string& error) {
    for (const cvks::FilterInfo& info : cvks::EnumerateFilters(KSCATEGORY_AUDIO)) {
        if (info.friendlyName != device.name || CardOf(info.subdevice) != device.card) continue;
        NTSTATUS status = 0;
        OpenedFilter opened{cvks::KsFilterHandle::Open(info.link, status), 0, info.link};
        if (!opened.filter) {
            error = "cannot open the filter of " + device.name + " (" + StatusText(status) + ")";
            return std::nullopt;
        }
        opened.device = IoGetAttachedDevice(opened.filter->File()->DeviceObject);
        std::vector<cvks::PinInfo> pins;
        if (opened.filter->Pins(pins) != STATUS_SUCCESS) break;
        for (const cvks::PinInfo& pin : pins) {
            if (IsStreamingPin(pin) && DirectionOf(pin) == device.direction) {
                opened.pinId = pin.id;
                return opened;
            }
        }
        break;
    }
    error = device.name + " of card " + std::to_string(device.card) + " has no " + DirectionName(device.direction) +
            " pin";
    return std::nullopt;
}

// KSDATAFORMAT with a plain PCM wave format: packed samples, as the stack's clients write them.
std::vector<UCHAR> DataFormatOf(const PcmFormat& format) {
    std::vector<UCHAR> bytes(sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX));
    KSDATAFORMAT header{};
    header.FormatSize = static_cast<ULONG>(bytes.size());
    header.SampleSize = format.FrameBytes();
    header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    header.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    header.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEX wave{};
    wave.wFormatTag = WAVE_FORMAT_PCM;
    wave.nChannels = static_cast<USHORT>(format.channels);
    wave.nSamplesPerSec = format.rate;
    wave.nBlockAlign = static_cast<USHORT>(format.FrameBytes());
    wave.nAvgBytesPerSec = format.rate * format.FrameBytes();
    wave.wBitsPerSample = static_cast<USHORT>(format.bits);
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + sizeof header, &wave, sizeof wave);
    return bytes;
}

class KsWavePin final : public AudioPin {
public:
    KsWavePin(OpenedFilter filter, std::unique_ptr<cvks::KsPinHandle> pin, const cvks::PinBuffer& buffer,
              const PcmFormat& format, std::uint32_t latency, const DeviceInfo& device, PairMissedBlocks missed,
              std::shared_ptr<KsPinRegistry> registry)
        : filter_(std::move(filter)), pin_(std::move(pin)), buffer_(buffer), format_(format), latency_(latency),
          card_(device.card), device_(device), missedOf_(std::move(missed)), registry_(std::move(registry)),
          events_(cvkernel::Kernel::current().io().targetEvents()) {
        // What the pair had missed before the pin was opened is not the pin's.
        if (missedOf_) missedSeen_ = missedOf_(filter_.device, device_).value_or(0);
        {
            const std::lock_guard hold(registry_->mutex);
            registry_->pins.insert(this);
        }
        // An orderly removal or stop of the card asks first: the pin lets go of the driver then, so that the
        // card can go, and its session tells the client the card was removed.
        events_.listenForRemoval(this, cvkernel::StackBottom(filter_.filter->File()->DeviceObject),
                                 [this] { Retire(); });
    }
    ~KsWavePin() override {
        events_.stopListeningForRemoval(this);
        {
            const std::lock_guard hold(registry_->mutex);
            registry_->pins.erase(this);
        }
        Retire();
        if (buffer_.fd >= 0) ::close(buffer_.fd);
    }
    // Its card is about to go: the pin lets go of the driver now (its handles closed) and is Gone from here on;
    // the buffer's memory file stays valid until the pin is destroyed.
    void Retire() {
        const std::lock_guard hold(mutex_);
        if (!pin_) return;
        // No notification runs once Subscribe has returned; then the pin and its filter close.
        pin_->Subscribe({});
        pin_.reset();
        filter_.filter.reset();
        buffer_.address = nullptr;
        gone_ = true;
    }
    int Card() const { return card_; }

    const PcmFormat& Format() const override { return format_; }
    std::uint32_t BufferBytes() const override { return buffer_.size; }
    int BufferFd() const override { return buffer_.fd; }
    std::uint8_t* BufferData() override {
        const std::lock_guard hold(mutex_);
        return static_cast<std::uint8_t*>(buffer_.address);
    }
    std::uint32_t PeriodBytes() const override {
        return std::min<std::uint32_t>(kFramesPerNotifyAtLeast * format_.FrameBytes(), buffer_.size);
    }

    bool SetState(PinState state, std::string& error) override {
        const std::lock_guard hold(mutex_);
        if (!pin_) {
            error = "the pin's card is gone";
            return false;
        }
        const NTSTATUS status = pin_->SetState(static_cast<KSSTATE>(state));
        if (status != STATUS_SUCCESS) {
            NoteFailure(status);
            error = std::string("the pin refused ") + PinStateName(state) + " (" + StatusText(status) + ")";
            return false;
        }
        state_ = state;
        return true;
    }
    PinState State() const override { return state_; }
    std::uint32_t Position() override {
        const std::lock_guard hold(mutex_);
        if (!pin_) return 0;
        cvks::KsPosition position{};
        const NTSTATUS status = pin_->GetPosition(position);
        if (status != STATUS_SUCCESS) NoteFailure(status);
        if (status != STATUS_SUCCESS || buffer_.size == 0) return 0;
        return static_cast<std::uint32_t>(position.PlayOffset % buffer_.size);
    }
    bool Gone() const override {
        const std::lock_guard hold(mutex_);
        return gone_;
    }
    std::uint32_t LatencyFrames() const override { return latency_; }
    std::uint64_t MachineMissedBlocks() override {
        const std::lock_guard hold(mutex_);
        // The filter's file holds its device only while the pin is there: a retired pin keeps what it had.
        if (!pin_ || !missedOf_) return missed_;
        const std::optional<std::uint64_t> now = missedOf_(filter_.device, device_);
        if (!now) return missed_;
        // The driver's count went back when the machine's counters were cleared: all it holds now is new.
        missed_ += *now >= missedSeen_ ? *now - missedSeen_ : *now;
        missedSeen_ = *now;
        return missed_;
    }

    NTSTATUS Subscribe(PinNotify notify) {
        const std::lock_guard hold(mutex_);
        // Its card's removal may have retired it since it was made.
        if (!pin_) return STATUS_DEVICE_REMOVED;
        return pin_->Subscribe(std::move(notify));
    }

private:
    // A request the pin refused: its card has gone when the driver says so, or when the filter is no longer
    // listed (a removed adapter's device takes no requests at all). The pin's lock is held.
    void NoteFailure(NTSTATUS status) {
        gone_ = gone_ || status == STATUS_DEVICE_REMOVED || !Listed(filter_.link);
    }

    OpenedFilter filter_;
    std::unique_ptr<cvks::KsPinHandle> pin_;
    cvks::PinBuffer buffer_;
    PcmFormat format_;
    // The kernel handles and what their requests found, under the lock: the machine may retire the pin from
    // its own thread while the stack's session uses it.
    mutable std::mutex mutex_;
    PinState state_ = PinState::Stop;
    bool gone_ = false;
    std::uint32_t latency_ = 0;
    const int card_;
    const DeviceInfo device_;
    const PairMissedBlocks missedOf_;
    std::uint64_t missedSeen_ = 0;  // the driver's count for the pair at the last reading
    std::uint64_t missed_ = 0;      // blocks missed since the pin was opened
    const std::shared_ptr<KsPinRegistry> registry_;
    cvkernel::TargetEvents& events_;
};

}  // namespace

std::size_t KsWaveBackend::RetireCard(int card) {
    const std::lock_guard hold(registry_->mutex);
    std::size_t retired = 0;
    for (AudioPin* pin : registry_->pins) {
        auto* ks = static_cast<KsWavePin*>(pin);
        if (ks->Card() != card) continue;
        ks->Retire();
        ++retired;
    }
    return retired;
}

std::vector<DeviceInfo> KsWaveBackend::Devices() {
    std::vector<DeviceInfo> devices;
    for (const cvks::FilterInfo& info : cvks::EnumerateFilters(KSCATEGORY_AUDIO)) {
        const std::optional<int> card = CardOf(info.subdevice);
        if (!card || info.friendlyName.empty()) continue;
        NTSTATUS status = 0;
        const std::unique_ptr<cvks::KsFilterHandle> filter = cvks::KsFilterHandle::Open(info.link, status);
        std::vector<cvks::PinInfo> pins;
        if (!filter || filter->Pins(pins) != STATUS_SUCCESS) continue;
        for (const cvks::PinInfo& pin : pins) {
            if (!IsStreamingPin(pin)) continue;
            DeviceInfo device{*card, info.friendlyName, DirectionOf(pin), RangesOf(pin)};
            if (!device.ranges.empty()) devices.push_back(std::move(device));
        }
    }
    return devices;
}

std::optional<PcmFormat> KsWaveBackend::Intersect(const DeviceInfo& device, const PcmFormat& wanted) {
    std::string error;
    std::optional<OpenedFilter> opened = OpenFilterOf(device, error);
    if (!opened) return std::nullopt;
    KSDATARANGE_AUDIO range{};
    range.DataRange.FormatSize = sizeof range;
    range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    range.MaximumChannels = wanted.channels;
    range.MinimumBitsPerSample = range.MaximumBitsPerSample = wanted.bits;
    range.MinimumSampleFrequency = range.MaximumSampleFrequency = wanted.rate;
    std::vector<UCHAR> proposed;
    if (opened->filter->Intersect(opened->pinId, &range, sizeof range, proposed) != STATUS_SUCCESS ||
        proposed.size() < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) {
        return std::nullopt;
    }
    WAVEFORMATEX wave{};
    std::memcpy(&wave, proposed.data() + sizeof(KSDATAFORMAT), sizeof wave);
    // The driver proposes at most two channels; more go to a group's first pair when its ranges allow them.
    const bool channelsFit = wave.nChannels == wanted.channels || (wave.nChannels == 2 && device.Accepts(wanted));
    if (wave.nSamplesPerSec != wanted.rate || wave.wBitsPerSample != wanted.bits || !channelsFit) return std::nullopt;
    return wanted;
}

std::unique_ptr<AudioPin> KsWaveBackend::Open(const DeviceInfo& device, const PcmFormat& format,
                                              const BufferRequest& buffer, PinNotify notify, std::string& error) {
    (void)buffer;
    std::optional<OpenedFilter> opened = OpenFilterOf(device, error);
    if (!opened) return nullptr;
    const std::vector<UCHAR> dataFormat = DataFormatOf(format);
    NTSTATUS status = 0;
    std::unique_ptr<cvks::KsPinHandle> pin = opened->filter->CreatePin(
        opened->pinId, dataFormat.data(), static_cast<ULONG>(dataFormat.size()), status);
    if (!pin) {
        const std::string reason = reason_ ? reason_(opened->device, device, format) : std::string();
        error = !reason.empty() ? reason
                                : "the driver refused " + DescribeFormat(format) + " (" + StatusText(status) + ")";
        return nullptr;
    }
    cvks::PinBuffer cyclic;
    if (const NTSTATUS got = pin->Buffer(cyclic); got != STATUS_SUCCESS || cyclic.fd < 0) {
        error = "the pin of " + device.name + " gave no buffer (" + StatusText(got) + ")";
        if (cyclic.fd >= 0) ::close(cyclic.fd);
        return nullptr;
    }
    const std::uint32_t latency =
        latency_ && device.direction == Direction::Playback
            ? std::min(latency_(opened->device, device), kMaxLatencyFrames)
            : 0;
    auto made = std::make_unique<KsWavePin>(std::move(*opened), std::move(pin), cyclic, format, latency, device,
                                            missed_, registry_);
    if (const NTSTATUS subscribed = made->Subscribe(std::move(notify)); subscribed != STATUS_SUCCESS) {
        error = "the pin of " + device.name + " sends no notifications (" + StatusText(subscribed) + ")";
        return nullptr;
    }
    return made;
}

}  // namespace cvaudio
