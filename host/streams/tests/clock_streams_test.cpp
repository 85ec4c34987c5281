// Streams follow the card's clock, proven by what comes out:
// - the rate a stream asks for is the rate the card runs at: a 1 kHz tone on a hardware input, recorded at each
//   rate into a file labelled with it, has 1000 cycles in every second of the file (a card running at another
//   rate than the label would put the tone elsewhere: 44.1 kHz audio in a 48 kHz file has 1088);
// - when the AES input that clocks a playing stream goes away, the card falls back to its internal clock at the
//   stream's rate and the stream plays on, its output in order;
// - a SyncBus slave runs at its master's rate.
#include "driver/audio/clock/clock_section.h"
#include "driver/core/hardware/register_slots.h"
#include "driver/testing/driver_machine_test_base.h"
#include "host/streams/stream_client.h"
#include "host/streams/stream_pairs.h"
#include "host/streams/wav_frames.h"

#include <sndfile.h>

#include <vector>

namespace cvstream {
namespace {

using corvelmk::kPairRecord;

class ClockRateTest : public corvelmk::testing::DriverMachineTest {
protected:
    void Plug() {
        const cvhost::PlugResult plugged = machine_->Plug(*cvboard::BoardDescription::Parse("4448:0A").description);
        ASSERT_TRUE(plugged.ok) << plugged.message;
        board_ = machine_->BoardIn(*plugged.slot);
        card_ = FindCard(*plugged.slot);
        ASSERT_NE(card_, nullptr);
    }
    void Run(cvclock::Nanos time) { machine_->Kernel().advanceBy(time); }
    template <typename Done>
    bool RunUntil(Done done, cvclock::Nanos limit) {
        for (cvclock::Nanos t = 0; t < limit && !done(); t += cvclock::kMillisecond) Run(cvclock::kMillisecond);
        return done();
    }
    void TearDown() override {
        if (machine_) EXPECT_EQ(machine_->Stop().outstanding, 0u);
    }

    // Records `frames` frames of "Corvel MK 1-2" at `rate` into `path`; runs virtual time until the stream ends.
    void Record(const std::filesystem::path& path, std::uint32_t rate, std::uint64_t frames) {
        const corvelmk::StreamFormat format = PcmFormat(2, 16, rate);
        std::string error;
        std::unique_ptr<WavFileSink> sink = WavFileSink::Create(path, format, error);
        ASSERT_TRUE(sink) << error;
        corvelmk::ChannelPair* pair = FindPair(*card_, kPairRecord, "Corvel MK 1-2");
        ASSERT_NE(pair, nullptr);
        OpenFailure failure;
        std::unique_ptr<StreamClient> client = StreamClient::Record(*card_, *pair, format, std::move(sink), frames, failure);
        ASSERT_TRUE(client) << failure.message;
        for (int step = 0; step < 100000 && !client->Ended(); ++step) {
            machine_->Kernel().advanceBy(100 * cvclock::kMicrosecond);
        }
        ASSERT_TRUE(client->Ended());
        EXPECT_EQ(client->Progress().state, StreamState::Done) << client->Progress().error;
    }

    cvboard::Board* board_ = nullptr;
    corvelmk::CardContext* card_ = nullptr;
};

struct Recording {
    int rate = 0;
    std::vector<short> left;
};

Recording ReadLeft(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    if (file == nullptr) return {};
    std::vector<short> frames(static_cast<std::size_t>(info.frames * info.channels));
    EXPECT_EQ(sf_readf_short(file, frames.data(), info.frames), info.frames);
    sf_close(file);
    Recording recording{info.samplerate, {}};
    for (sf_count_t i = 0; i < info.frames; ++i) recording.left.push_back(frames[static_cast<std::size_t>(i * info.channels)]);
    return recording;
}

// Rising zero crossings from the first one to the last one, and the frames between them: cycles per frame.
double CyclesPerSecond(const Recording& recording) {
    std::vector<std::size_t> rising;
    for (std::size_t i = 1; i < recording.left.size(); ++i) {
        if (recording.left[i - 1] < 0 && recording.left[i] >= 0) rising.push_back(i);
    }
    if (rising.size() < 2) return 0;
    const double frames = static_cast<double>(rising.back() - rising.front());
    return static_cast<double>(rising.size() - 1) * recording.rate / frames;
}

TEST_F(ClockRateTest, AToneRecordedAtEachRateHasItsCyclesPerSecondOfTheFile) {
    std::string error;
    Plug();
    ASSERT_TRUE(board_->SetInputSource(0, *cvboard::InputSourceSpec::Parse("tone:1000").source, error)) << error;
    for (const std::uint32_t rate : {48000u, 96000u, 44100u, 32000u}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        const std::filesystem::path path = dir_ / ("tone" + std::to_string(rate) + ".wav");
        Record(path, rate, rate);  // one second
        const Recording recording = ReadLeft(path);
        EXPECT_EQ(recording.rate, static_cast<int>(rate));
        ASSERT_GT(recording.left.size(), rate / 2);
        EXPECT_NEAR(CyclesPerSecond(recording), 1000.0, 0.5);
    }
}

// A ramp whose left sample counts the frames (modulo 2^15), so the output shows any frame lost or repeated.
void WriteRamp(const std::filesystem::path& path, std::uint32_t rate, std::uint32_t frames) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<short> samples;
    for (std::uint32_t i = 0; i < frames; ++i) {
        samples.push_back(static_cast<short>(1 + i % 30000));
        samples.push_back(0);
    }
    ASSERT_EQ(sf_writef_short(file, samples.data(), frames), frames);
    sf_close(file);
}

TEST_F(ClockRateTest, LosingTheAesClockFallsBackToTheInternalClockAndTheStreamPlaysOn) {
    SetCardSetting(0, "cnd0_PrefCsrc", 2);  // the card runs from its AES input
    Plug();
    std::string error;
    ASSERT_TRUE(board_->SetClockInput(cvboard::ClockInput::Aes, {48000, 0}, error)) << error;
    ASSERT_TRUE(RunUntil([&] { return corvelmk::SelectedClockSource(*card_) == 2; }, 2 * cvclock::kSecond));
    const std::filesystem::path ramp = dir_ / "ramp.wav";
    WriteRamp(ramp, 48000, 48000 * 3);
    std::unique_ptr<WavFileSource> source = WavFileSource::Open(ramp, error);
    ASSERT_TRUE(source) << error;
    corvelmk::ChannelPair* pair = FindPair(*card_, corvelmk::kPairPlay, "Corvel MK 1-2");
    ASSERT_NE(pair, nullptr);
    OpenFailure failure;
    std::unique_ptr<StreamClient> client = StreamClient::Play(*card_, *pair, std::move(source), failure);
    ASSERT_TRUE(client) << failure.message;
    EXPECT_EQ(card_->clockSources[2]->users, 1);
    const std::shared_ptr<cvboard::OutputCapture> capture =
        board_->StartCapture(0, dir_ / "out.wav", 2.0, error);
    ASSERT_TRUE(capture) << error;
    Run(300 * cvclock::kMillisecond);

    // The AES input goes away: its lock goes after eleven readings and the card runs from its generator again,
    // at the rate the stream asked for.
    ASSERT_TRUE(board_->SetClockInput(cvboard::ClockInput::Aes, {}, error)) << error;
    const cvclock::Nanos lost = machine_->Kernel().now();
    ASSERT_TRUE(RunUntil([&] { return corvelmk::SelectedClockSource(*card_) == 0; }, cvclock::kSecond));
    const cvclock::Nanos fallback = machine_->Kernel().now() - lost;
    EXPECT_EQ(card_->clockSources[0]->setRate, 48000u);
    EXPECT_EQ(corvelmk::RegisterSlotShadow(*card_, corvelmk::kSlotGenerator), 161061u);
    EXPECT_EQ(board_->State().dma.sampleRate, 48000u);
    ASSERT_TRUE(RunUntil([&] { return capture->Status().state != cvboard::CaptureStatus::State::Running; },
                         3 * cvclock::kSecond));
    const cvboard::CaptureStatus captured = capture->Wait();
    ASSERT_EQ(captured.state, cvboard::CaptureStatus::State::Done) << captured.error;
    EXPECT_EQ(client->Progress().state, StreamState::Running) << client->Progress().error;

    // The output is the ramp in order: every frame follows the one before it, and where the clock stood still
    // nothing was skipped beyond what the fallback's time would hold.
    const Recording out = ReadLeft(captured.path);
    ASSERT_GT(out.left.size(), 48000u);
    std::size_t first = 0;
    while (first < out.left.size() && out.left[first] == 0) ++first;
    ASSERT_LT(first, out.left.size());
    std::size_t jumps = 0;
    std::int64_t skipped = 0;
    for (std::size_t i = first + 1; i < out.left.size(); ++i) {
        const std::int64_t step = (out.left[i] - out.left[i - 1] + 30000) % 30000;
        if (step == 1) continue;
        ++jumps;
        skipped += step - 1;
    }
    EXPECT_LE(jumps, 1u);
    EXPECT_LE(skipped, fallback * 48000 / cvclock::kSecond);
}

TEST_F(ClockRateTest, ASyncBusSlaveRunsAtItsMastersRate) {
    SetCardSetting(0, "SyncBusMaster", 1);
    SetCardSetting(0, "DefaultRate", 96000);
    SetCardSetting(1, "cnd0_PrefCsrc", 3);  // card 1 runs from the SyncBus
    Plug();
    cvboard::Board* master = board_;
    corvelmk::CardContext* masterCard = card_;
    Plug();
    std::string error;
    // The SyncBus runs over the machine's TDM bus.
    ASSERT_TRUE(master->SetClockInput(cvboard::ClockInput::Tdm, {96000, 0}, error)) << error;
    ASSERT_TRUE(RunUntil([&] { return corvelmk::SelectedClockSource(*card_) == 3; }, 3 * cvclock::kSecond))
        << "selected " << corvelmk::SelectedClockSource(*card_);
    EXPECT_EQ(corvelmk::SelectedClockSource(*masterCard), 0);
    EXPECT_EQ(master->State().dma.sampleRate, 96000u);
    // The SyncBus runs over the TDM bus once the slave's TDM source has locked (the SyncBus watch joins it).
    EXPECT_TRUE(RunUntil([&] { return board_->State().dma.sampleRate == 96000; }, 3 * cvclock::kSecond))
        << "the slave runs at " << board_->State().dma.sampleRate << " Hz";
    EXPECT_EQ(card_->clockSources[4]->lockState, corvelmk::kClockLocked);
    ASSERT_TRUE(RunUntil([&] { return card_->clockSources[3]->measuredRate == 96000; }, cvclock::kSecond));
    EXPECT_EQ(corvelmk::CurrentClockRate(*card_), 96000u);
}

}  // namespace
}  // namespace cvstream
