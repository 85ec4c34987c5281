// The rate a stream asks for is the rate the card runs at, proven by what comes out: a 1 kHz tone on a hardware
// input, recorded at each rate into a file labelled with it, has 1000 cycles in every second of the file. A card
// running at any other rate than the label would put the tone elsewhere (44.1 kHz audio in a 48 kHz file: 1088).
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
    void SetUp() override {
        DriverMachineTest::SetUp();
        const cvhost::PlugResult plugged = machine_->Plug(*cvboard::BoardDescription::Parse("4448:0A").description);
        ASSERT_TRUE(plugged.ok) << plugged.message;
        board_ = machine_->BoardIn(0);
        card_ = FindCard(0);
        ASSERT_NE(card_, nullptr);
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

}  // namespace
}  // namespace cvstream
