// The audio stack's backend over the driver's wave filters, on a machine with the real driver in virtual time:
// the devices it finds, the formats it lets through, and a pin whose buffer, written as a client writes it, comes
// out of the board's output bit-exact.
#include "driver/testing/driver_machine_test_base.h"
#include "host/audio/ks_wave_backend.h"
#include "host/audio/staging_ring.h"
#include "host/streams/stream_pairs.h"
#include "host/streams/wav_frames.h"
#include "driver/core/context/driver_globals.h"
#include "driver/core/service/block_statistics.h"
#include "driver/platform/portcls/ks_client.h"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sys/mman.h>

namespace cvaudio {
namespace {

// A stereo capture of the board's output as 32-bit samples, left and right in turn; empty when it cannot be read.
std::vector<int> ReadCapture(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
        return {};
    }
    std::vector<int> samples(static_cast<std::size_t>(info.frames) * 2);
    sf_readf_int(file, samples.data(), info.frames);
    sf_close(file);
    return samples;
}

// The first frame whose left sample is not silence (the frame count when none is).
std::size_t FirstSound(const std::vector<int>& samples) {
    std::size_t start = 0;
    while (start < samples.size() / 2 && samples[2 * start] == 0) ++start;
    return start;
}

class KsWaveBackendTest : public corvelmk::testing::DriverMachineTest {
protected:
    void SetUp() override {
        DriverMachineTest::SetUp();
        if (HasFatalFailure()) return;
        const cvhost::PlugResult plugged = machine_->Plug(*cvboard::BoardDescription::Parse("4444:09").description);
        ASSERT_TRUE(plugged.ok) << plugged.message;
        board_ = machine_->BoardIn(*plugged.slot);
        slot_ = *plugged.slot;
        Run(100 * cvclock::kMillisecond);
    }
    void TearDown() override {
        if (machine_) {
            EXPECT_EQ(machine_->Stop().outstanding, 0u);
        }
    }
    void Run(cvclock::Nanos time) { machine_->Kernel().advanceBy(time); }
    std::optional<DeviceInfo> Find(const std::string& name, Direction direction) {
        for (const DeviceInfo& device : backend_.Devices()) {
            if (device.name == name && device.direction == direction) return device;
        }
        return std::nullopt;
    }

    cvboard::Board* board_ = nullptr;
    int slot_ = 0;
    KsWaveBackend backend_{{}, [](PDEVICE_OBJECT filterDevice, const DeviceInfo&) {
                               return cvstream::OutputLatencyFramesOn(filterDevice);
                           }};
};

TEST_F(KsWaveBackendTest, EveryStreamingPinOfTheCardIsADeviceWithItsRanges) {
    const std::vector<DeviceInfo> devices = backend_.Devices();
    EXPECT_EQ(devices.size(), 14u);  // eight playback pairs, six capture pairs
    const struct {
        const char* name;
        Direction direction;
        std::uint32_t minRate, maxRate;
    } expected[] = {
        {"Corvel MK 1-2", Direction::Playback, 6000, 192000},
        {"Corvel MK 1-2", Direction::Capture, 6000, 212000},
        {"Corvel MK 3-4", Direction::Capture, 28000, 212000},
        {"Corvel MK 7-8", Direction::Playback, 1800, 272000},
    };
    for (const auto& e : expected) {
        const std::optional<DeviceInfo> device = Find(e.name, e.direction);
        ASSERT_TRUE(device) << e.name;
        EXPECT_EQ(device->card, 0);
        ASSERT_EQ(device->ranges.size(), 1u) << e.name;  // the two specifiers' ranges are one range
        EXPECT_EQ(device->ranges[0], (FormatRange{1, 2, 8, 32, e.minRate, e.maxRate})) << e.name;
    }
    EXPECT_FALSE(Find("Corvel MK 5-6", Direction::Capture));  // group 2 only plays
}

TEST_F(KsWaveBackendTest, TheDriverDecidesWhichFormatsPass) {
    const std::optional<DeviceInfo> device = Find("Corvel MK 1-2", Direction::Playback);
    ASSERT_TRUE(device);
    const struct {
        PcmFormat format;
        bool passes;
    } cases[] = {
        {{2, 16, 48000}, true}, {{2, 24, 96000}, true}, {{1, 32, 44100}, true},
        {{2, 16, 200000}, false},  // above the render window
        {{2, 16, 5000}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(backend_.Intersect(*device, c.format).has_value(), c.passes) << DescribeFormat(c.format);
    }
    std::string error;
    EXPECT_EQ(backend_.Open(*device, {2, 16, 300000}, {}, [] {}, error), nullptr);
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
}

TEST_F(KsWaveBackendTest, APinsBufferComesOutOfTheBoardBitExact) {
    const std::optional<DeviceInfo> device = Find("Corvel MK 1-2", Direction::Playback);
    ASSERT_TRUE(device);
    std::atomic<int> notified{0};
    std::string error;
    std::unique_ptr<AudioPin> pin = backend_.Open(*device, {2, 16, 48000}, {}, [&] { ++notified; }, error);
    ASSERT_NE(pin, nullptr) << error;
    ASSERT_GE(pin->BufferFd(), 0);
    const std::uint32_t frames = pin->BufferBytes() / 4;
    ASSERT_GT(frames, 0u);
    std::uint64_t written = 0;
    auto fill = [&](std::uint64_t upTo) {
        auto* samples = reinterpret_cast<std::int16_t*>(pin->BufferData());
        for (; written < upTo; ++written) {
            samples[2 * (written % frames)] = static_cast<std::int16_t>(written + 1);
            samples[2 * (written % frames) + 1] = static_cast<std::int16_t>(-static_cast<std::int16_t>(written + 1));
        }
    };
    fill(frames);
    for (const PinState step : {PinState::Acquire, PinState::Pause, PinState::Run}) {
        ASSERT_TRUE(pin->SetState(step, error)) << error;
    }
    auto capture = board_->StartCapture(0, dir_ / "out.wav", 0.25, error);
    ASSERT_NE(capture, nullptr) << error;
    std::uint64_t consumed = 0;
    std::uint32_t last = 0;
    for (int step = 0; step < 60; ++step) {
        Run(5 * cvclock::kMillisecond);
        const std::uint32_t now = pin->Position();
        consumed += ((now + pin->BufferBytes() - last) % pin->BufferBytes()) / 4;
        last = now;
        fill(consumed + frames);
    }
    EXPECT_GT(notified.load(), 0);
    EXPECT_GT(consumed, 9000u);  // 0.3 s at 48 kHz
    pin.reset();
    const std::vector<int> samples = ReadCapture(dir_ / "out.wav");
    const std::size_t start = FirstSound(samples);
    ASSERT_LT(start + 4000, samples.size() / 2) << "the pin was not heard";
    const int first = samples[2 * start] >> 16;
    for (std::size_t i = 0; i < 4000; ++i) {
        ASSERT_EQ(samples[2 * (start + i)] >> 16, static_cast<std::int16_t>(first + static_cast<int>(i))) << i;
        ASSERT_EQ(samples[2 * (start + i) + 1] >> 16, static_cast<std::int16_t>(-(first + static_cast<int>(i)))) << i;
    }
}

// A card about to be taken away without asking: its pins, retired first, let go of the driver while it is there,
// so nothing of theirs is left when the machine stops (the tear-down checks the pool); pins of other cards stay.
TEST_F(KsWaveBackendTest, PinsRetiredBeforeTheirCardGoesLeaveNothingBehind) {
    const std::optional<DeviceInfo> device = Find("Corvel MK 1-2", Direction::Playback);
    ASSERT_TRUE(device);
    std::string error;
    std::unique_ptr<AudioPin> pin = backend_.Open(*device, {2, 16, 48000}, {}, [] {}, error);
    ASSERT_NE(pin, nullptr) << error;
    for (const PinState step : {PinState::Acquire, PinState::Pause, PinState::Run}) {
        ASSERT_TRUE(pin->SetState(step, error)) << error;
    }
    Run(20 * cvclock::kMillisecond);
    EXPECT_EQ(backend_.RetireCard(1), 0u);
    EXPECT_FALSE(pin->Gone());
    EXPECT_EQ(backend_.RetireCard(0), 1u);
    EXPECT_TRUE(pin->Gone());
    EXPECT_FALSE(pin->SetState(PinState::Pause, error));
    const cvhost::UnplugResult unplugged = machine_->Unplug(slot_, cvhost::UnplugKind::Surprise);
    EXPECT_TRUE(unplugged.ok) << unplugged.message;
    pin.reset();
}

// The blocks the driver misses on a pin's pair are the pin's from its opening on (the pair's count from before is
// not), also across a reset of the machine's counters; a retired pin keeps what it had.
TEST_F(KsWaveBackendTest, APinCountsTheBlocksTheDriverMissesOnItsPair) {
    KsWaveBackend backend({}, {}, [](PDEVICE_OBJECT filterDevice, const DeviceInfo& device) {
        return cvstream::PairMissedBlocksOn(
            filterDevice, device.direction == Direction::Playback ? corvelmk::kPairPlay : corvelmk::kPairRecord,
            device.name);
    });
    const std::optional<DeviceInfo> device = Find("Corvel MK 1-2", Direction::Playback);
    ASSERT_TRUE(device);
    corvelmk::CardContext* card = cvstream::FindCard(0);
    ASSERT_NE(card, nullptr);
    std::string error;
    const auto running = [&] {
        std::unique_ptr<AudioPin> pin = backend.Open(*device, {2, 16, 48000}, {}, [] {}, error);
        for (const PinState step : {PinState::Acquire, PinState::Pause, PinState::Run}) {
            if (pin && !pin->SetState(step, error)) pin.reset();
        }
        Run(10 * cvclock::kMillisecond);
        return pin;
    };
    std::unique_ptr<AudioPin> first = running();
    ASSERT_NE(first, nullptr) << error;
    corvelmk::CountDroppedBlocks(*card, 3);
    EXPECT_EQ(first->MachineMissedBlocks(), 3u);
    first.reset();

    std::unique_ptr<AudioPin> pin = running();
    ASSERT_NE(pin, nullptr) << error;
    EXPECT_EQ(pin->MachineMissedBlocks(), 0u) << "the pair's blocks of before the pin";
    corvelmk::CountDroppedBlocks(*card, 2);
    EXPECT_EQ(pin->MachineMissedBlocks(), 2u);
    EXPECT_EQ(pin->MachineMissedBlocks(), 2u) << "a reading is no reset";
    corvelmk::ResetBlockStatistics(*card);  // `stats reset`
    corvelmk::CountDroppedBlocks(*card, 1);
    EXPECT_EQ(pin->MachineMissedBlocks(), 3u);
    EXPECT_EQ(backend.RetireCard(0), 1u);
    EXPECT_EQ(pin->MachineMissedBlocks(), 3u);
    pin.reset();
}

// A stream longer than the pin's buffer through a ring of half a second in front of it, as the stack serves an
// ALSA program with its default buffer: every frame comes out of the board in order, the last ones too, once the
// position is the pin's latency beyond the last frame.
TEST_F(KsWaveBackendTest, AStreamThroughALongerRingIsHeardToItsLastFrame) {
    const std::optional<DeviceInfo> device = Find("Corvel MK 1-2", Direction::Playback);
    ASSERT_TRUE(device);
    std::string error;
    std::unique_ptr<AudioPin> pin = backend_.Open(*device, {2, 16, 48000}, {}, [] {}, error);
    ASSERT_NE(pin, nullptr) << error;
    const std::uint32_t pinFrames = pin->BufferBytes() / 4;
    ASSERT_LT(pinFrames, 24000u);
    EXPECT_GT(pin->LatencyFrames(), 0u);
    std::unique_ptr<StagingRing> ring = StagingRing::Create(Direction::Playback, pin->Format(), 24000, pin->BufferFd(),
                                                            pinFrames, error);
    ASSERT_NE(ring, nullptr) << error;
    // The client's half second: 9000 frames counting up, written and committed before the pin runs.
    constexpr std::uint32_t kFrames = 9000;
    auto* mapped = static_cast<std::int16_t*>(
        ::mmap(nullptr, 24000 * 4, PROT_READ | PROT_WRITE, MAP_SHARED, ring->Fd(), 0));
    ASSERT_NE(mapped, MAP_FAILED);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        mapped[2 * i] = static_cast<std::int16_t>(i + 1);
        mapped[2 * i + 1] = static_cast<std::int16_t>(-static_cast<int>(i + 1));
    }
    ::munmap(mapped, 24000 * 4);
    EXPECT_EQ(ring->Commit(kFrames, 0), "");
    ring->Move(0);
    for (const PinState step : {PinState::Acquire, PinState::Pause, PinState::Run}) {
        ASSERT_TRUE(pin->SetState(step, error)) << error;
    }
    auto capture = board_->StartCapture(0, dir_ / "ring.wav", 0.4, error);
    ASSERT_NE(capture, nullptr) << error;
    std::uint64_t position = 0;
    std::uint32_t last = 0;
    while (position < kFrames + pin->LatencyFrames()) {
        Run(cvclock::kMillisecond);
        const std::uint32_t now = pin->Position();
        position += ((now + pin->BufferBytes() - last) % pin->BufferBytes()) / 4;
        last = now;
        ring->Move(position);
    }
    ring.reset();
    pin.reset();
    Run(300 * cvclock::kMillisecond);
    const std::vector<int> samples = ReadCapture(dir_ / "ring.wav");
    const std::size_t start = FirstSound(samples);
    ASSERT_LE(start + kFrames, samples.size() / 2) << "the stream was not heard to its end";
    for (std::size_t i = 0; i < kFrames; ++i) {
        ASSERT_EQ(samples[2 * (start + i)] >> 16, static_cast<int>(i + 1)) << i;
        ASSERT_EQ(samples[2 * (start + i) + 1] >> 16, -static_cast<int>(i + 1)) << i;
    }
    EXPECT_EQ(samples[2 * (start + kFrames)], 0) << "silence follows the last frame";
}

// The stack's lookups in the driver's records run on its own threads, beside the machine's PnP. A lookup that is
// inside when a card goes (held there on the configuration mutex, which another thread owns until a timer after
// the unplug began) reads the card as it still was: the teardown waits for it. Once the card is gone the lookups
// answer nothing. Under the sanitizers a lookup that read a freed card would end the test.
struct RacingLookup {
    PDEVICE_OBJECT filterDevice = nullptr;
    KEVENT letGo;
    KTIMER timer;
    KDPC dpc;
    std::uint32_t latency = 0;
    bool done = false;
};

TEST_F(KsWaveBackendTest, ALookupRacingAnUnplugReadsTheCardBeforeItGoesAndNothingAfter) {
    std::string link;
    for (const cvks::FilterInfo& info : cvks::EnumerateFilters(KSCATEGORY_AUDIO)) {
        if (info.friendlyName == "Corvel MK 1-2") link = info.link;
    }
    ASSERT_FALSE(link.empty());
    NTSTATUS status = 0;
    std::unique_ptr<cvks::KsFilterHandle> filter = cvks::KsFilterHandle::Open(link, status);
    ASSERT_NE(filter, nullptr) << std::hex << status;
    RacingLookup racing;
    racing.filterDevice = IoGetAttachedDevice(filter->File()->DeviceObject);  // the card's adapter device
    const std::uint32_t expected = cvstream::OutputLatencyFramesOn(racing.filterDevice);
    ASSERT_GT(expected, 0u);
    EXPECT_EQ(cvstream::WhyPairCannotOpenOn(racing.filterDevice, corvelmk::kPairPlay, "Corvel MK 1-2",
                                            cvstream::PcmFormat(2, 16, 300000)),
              "Corvel MK 1-2 runs at 6000 to 192000 Hz, not 300000");
    EXPECT_EQ(cvstream::PairMissedBlocksOn(racing.filterDevice, corvelmk::kPairPlay, "Corvel MK 1-2"), 0u);
    EXPECT_EQ(cvstream::PairMissedBlocksOn(racing.filterDevice, corvelmk::kPairPlay, "Corvel MK 99-100"), std::nullopt);

    KeInitializeEvent(&racing.letGo, NotificationEvent, FALSE);
    KeInitializeTimer(&racing.timer);
    KeInitializeDpc(
        &racing.dpc,
        [](PKDPC, PVOID raw, PVOID, PVOID) {
            KeSetEvent(&static_cast<RacingLookup*>(raw)->letGo, IO_NO_INCREMENT, FALSE);
        },
        &racing);
    HANDLE threads[2] = {};
    ASSERT_EQ(PsCreateSystemThread(
                  &threads[0], 0, nullptr, nullptr, nullptr,
                  [](PVOID raw) {
                      auto& racing = *static_cast<RacingLookup*>(raw);
                      KeWaitForSingleObject(&corvelmk::g_driver->configMutex, Executive, KernelMode, FALSE, nullptr);
                      KeWaitForSingleObject(&racing.letGo, Executive, KernelMode, FALSE, nullptr);
                      KeReleaseMutex(&corvelmk::g_driver->configMutex, FALSE);
                  },
                  &racing),
              STATUS_SUCCESS);
    ASSERT_EQ(PsCreateSystemThread(
                  &threads[1], 0, nullptr, nullptr, nullptr,
                  [](PVOID raw) {
                      auto& racing = *static_cast<RacingLookup*>(raw);
                      racing.latency = cvstream::OutputLatencyFramesOn(racing.filterDevice);
                      racing.done = true;
                  },
                  &racing),
              STATUS_SUCCESS);
    ASSERT_FALSE(racing.done);  // it waits for the configuration mutex, inside the card's remove lock
    LARGE_INTEGER due{};
    due.QuadPart = -50LL * 10000;  // 50 ms from now
    KeSetTimer(&racing.timer, due, &racing.dpc);

    const cvhost::UnplugResult unplugged = machine_->Unplug(slot_, cvhost::UnplugKind::Surprise);
    EXPECT_TRUE(unplugged.ok) << unplugged.message;
    EXPECT_TRUE(racing.done);
    EXPECT_EQ(racing.latency, expected);
    EXPECT_EQ(cvstream::OutputLatencyFramesOn(racing.filterDevice), 0u);
    EXPECT_EQ(cvstream::WhyPairCannotOpenOn(racing.filterDevice, corvelmk::kPairPlay, "Corvel MK 1-2",
                                            cvstream::PcmFormat(2, 16, 300000)),
              "");
    EXPECT_EQ(cvstream::PairMissedBlocksOn(racing.filterDevice, corvelmk::kPairPlay, "Corvel MK 1-2"), std::nullopt);
    for (HANDLE thread : threads) ZwClose(thread);
    filter.reset();
}

// An orderly removal or stop asks the card's handle holders first: the backend's pins let go of the driver when
// they hear it, so the card goes although a client was playing, and the pins are Gone (their sessions tell the
// client the card was removed). A pin of the card opened after the query is refused, and nothing is left.
TEST_F(KsWaveBackendTest, AnOrderlyRemovalOrStopClosesTheCardsPinsAndSucceeds) {
    for (const cvhost::UnplugKind kind : {cvhost::UnplugKind::Remove, cvhost::UnplugKind::Stop}) {
        SCOPED_TRACE(cvhost::UnplugKindName(kind));
        const std::optional<DeviceInfo> play = Find("Corvel MK 1-2", Direction::Playback);
        const std::optional<DeviceInfo> record = Find("Corvel MK 1-2", Direction::Capture);
        ASSERT_TRUE(play && record);
        std::string error;
        std::unique_ptr<AudioPin> pins[] = {backend_.Open(*play, {2, 16, 48000}, {}, [] {}, error),
                                            backend_.Open(*record, {2, 16, 48000}, {}, [] {}, error)};
        for (const std::unique_ptr<AudioPin>& pin : pins) {
            ASSERT_NE(pin, nullptr) << error;
            for (const PinState step : {PinState::Acquire, PinState::Pause, PinState::Run}) {
                ASSERT_TRUE(pin->SetState(step, error)) << error;
            }
        }
        Run(20 * cvclock::kMillisecond);

        const cvhost::UnplugResult unplugged = machine_->Unplug(slot_, kind);
        EXPECT_TRUE(unplugged.ok) << unplugged.message;
        for (const std::unique_ptr<AudioPin>& pin : pins) {
            EXPECT_TRUE(pin->Gone());
            EXPECT_FALSE(pin->SetState(PinState::Pause, error));
            EXPECT_EQ(error, "the pin's card is gone");
        }
        EXPECT_EQ(backend_.Open(*play, {2, 16, 48000}, {}, [] {}, error), nullptr);
        for (std::unique_ptr<AudioPin>& pin : pins) pin.reset();

        const cvhost::PlugResult plugged = machine_->Plug(*cvboard::BoardDescription::Parse("4444:09").description);
        ASSERT_TRUE(plugged.ok) << plugged.message;
        slot_ = *plugged.slot;
        Run(100 * cvclock::kMillisecond);
    }
}

}  // namespace
}  // namespace cvaudio
