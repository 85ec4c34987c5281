// A machine with one started card (48 kHz) whose wave filters are reached through the KS client, and the records
// the tests build requests from: a PCM data format and a client data range.
#pragma once

#include "driver/audio/wave/wave_stream.h"
#include "driver/core/context/card_context.h"
#include "driver/core/context/card_instance.h"
#include "driver/core/context/driver_globals.h"
#include "driver/platform/portcls/ks_client.h"
#include "driver/platform/portcls/ks_properties.h"
#include "driver/platform/portcls/wave_port.h"
#include "driver/testing/driver_machine_test_base.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvelmk::testing {

class WaveTest : public DriverMachineTest {
protected:
    void Start() {
        SetCardSetting(0, "DefaultRate", 48000);
        const cvhost::PlugResult plugged = machine_->Plug(*cvboard::BoardDescription::Parse("4444:09").description);
        ASSERT_TRUE(plugged.ok) << plugged.message;
        board_ = machine_->BoardIn(*plugged.slot);
        Run(100 * cvclock::kMillisecond);
    }
    void TearDown() override {
        if (machine_) {
            EXPECT_EQ(machine_->Stop().outstanding, 0u);
        }
    }
    void Run(cvclock::Nanos time) { machine_->Kernel().advanceBy(time); }

    std::unique_ptr<cvks::KsFilterHandle> OpenByName(const std::string& friendly, const GUID& category) {
        for (const cvks::FilterInfo& info : cvks::EnumerateFilters(category)) {
            if (info.friendlyName == friendly) {
                NTSTATUS status = 0;
                auto filter = cvks::KsFilterHandle::Open(info.link, status);
                EXPECT_EQ(status, STATUS_SUCCESS);
                return filter;
            }
        }
        ADD_FAILURE() << "no filter " << friendly;
        return nullptr;
    }

    static CardContext& Card() { return *g_driver->cardList->context; }

    // The card's pair of `direction` named `name` ("Corvel MK 1-2").
    static ChannelPair* Pair(LONG direction, std::string_view name) {
        for (ChannelGroup& group : Card().groups) {
            const LONG count = direction == kPairPlay ? group.playCount : group.recordCount;
            for (LONG i = 0; i < count; ++i) {
                ChannelPair* pair = direction == kPairPlay ? group.play[i] : group.record[i];
                if (pair != nullptr && std::string_view(pair->name) == name) return pair;
            }
        }
        ADD_FAILURE() << "no pair " << name;
        return nullptr;
    }

    // The miniport stream behind an open pin, for the calls PortCls makes that no request reaches.
    static IMiniportWaveCyclicStream* StreamOf(cvks::KsPinHandle& pin) {
        cvkernel::KsFile* file = cvkernel::KsFileOf(pin.File());
        if (file == nullptr || file->pin == nullptr) return nullptr;
        return file->pin->stream;
    }
    // The notification frame of 10 ms: block align x rate / 100, so it shows the stream's format.
    static ULONG FrameOf10Ms(IMiniportWaveCyclicStream& stream) {
        ULONG frame = 0;
        stream.SetNotificationFreq(10, &frame);
        return frame;
    }

    static std::vector<UCHAR> WaveFormat(ULONG channels, ULONG rate, ULONG bytes) {
        return cvks::PcmDataFormat(channels, rate, bytes);
    }

    std::unique_ptr<cvks::KsPinHandle> CreatePin(cvks::KsFilterHandle& filter, ULONG pinId, ULONG channels, ULONG rate,
                                                 ULONG bytes, NTSTATUS& status) {
        const auto format = WaveFormat(channels, rate, bytes);
        return filter.CreatePin(pinId, format.data(), static_cast<ULONG>(format.size()), status);
    }

    static KSDATARANGE_AUDIO ClientRange(const GUID& specifier, ULONG channels, ULONG minBits, ULONG maxBits,
                                         ULONG minRate, ULONG maxRate) {
        KSDATARANGE_AUDIO range{};
        range.DataRange.FormatSize = sizeof range;
        range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        range.DataRange.Specifier = specifier;
        range.MaximumChannels = channels;
        range.MinimumBitsPerSample = minBits;
        range.MaximumBitsPerSample = maxBits;
        range.MinimumSampleFrequency = minRate;
        range.MaximumSampleFrequency = maxRate;
        return range;
    }

    // The intersection's wave format (after a WAVEFORMATEX-specifier header).
    static WAVEFORMATEXTENSIBLE WaveOf(const std::vector<UCHAR>& format) {
        WAVEFORMATEXTENSIBLE wave{};
        if (format.size() >= sizeof(KSDATAFORMAT) + sizeof wave) {
            std::memcpy(&wave, format.data() + format.size() - sizeof wave, sizeof wave);
        }
        return wave;
    }

    cvboard::Board* board_ = nullptr;
};

// Keeps a running render pin's cyclic buffer a whole buffer ahead of its play position, each frame written by
// `make(frame number, frame bytes)`, as a client of the pin would: `Fill()` once before the run, `Follow()` after
// every stretch of time.
class RenderFeeder {
public:
    using MakeFrame = std::function<void(std::uint64_t frame, std::uint8_t* bytes)>;

    RenderFeeder(cvks::KsPinHandle& pin, ULONG frameBytes, MakeFrame make) : pin_(pin), frameBytes_(frameBytes), make_(std::move(make)) {
        EXPECT_EQ(pin_.Buffer(buffer_), STATUS_SUCCESS);
        if (buffer_.fd >= 0) ::close(buffer_.fd);
        frames_ = frameBytes_ != 0 ? buffer_.size / frameBytes_ : 0;
    }
    ULONG BufferBytes() const { return buffer_.size; }
    void Fill() { WriteUpTo(consumed_ + frames_); }
    // Reads how far the pin has played and writes the frames behind it.
    void Follow() {
        cvks::KsPosition position{};
        ASSERT_EQ(pin_.GetPosition(position), STATUS_SUCCESS);
        const auto now = static_cast<ULONG>(position.PlayOffset);
        consumed_ += ((now + buffer_.size - last_) % buffer_.size) / frameBytes_;
        last_ = now;
        WriteUpTo(consumed_ + frames_);
    }

private:
    void WriteUpTo(std::uint64_t upTo) {
        auto* bytes = static_cast<std::uint8_t*>(buffer_.address);
        for (; frames_ != 0 && written_ < upTo; ++written_) make_(written_, bytes + frameBytes_ * (written_ % frames_));
    }

    cvks::KsPinHandle& pin_;
    const ULONG frameBytes_;
    MakeFrame make_;
    cvks::PinBuffer buffer_;
    ULONG frames_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t consumed_ = 0;
    ULONG last_ = 0;
};

}  // namespace corvelmk::testing
