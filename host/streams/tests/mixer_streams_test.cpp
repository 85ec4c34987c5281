// The card mixes, proven by what comes out: mixer parameters set through the card's control device as a client
// sets them, a tone on hardware input pair 0 and a playing stream, and the board's output captured and compared
// with what the coefficients say; the level meters of a known tone read through the meter block.
#include "driver/platform/io/io_requests.h"
#include "driver/testing/driver_machine_test_base.h"
#include "host/streams/stream_client.h"
#include "host/streams/stream_pairs.h"
#include "host/streams/tests/memory_frames.h"
#include "shared/ioctl_codes.h"
#include "shared/meter_block.h"
#include "shared/mixer_param.h"

#include <sndfile.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <tuple>
#include <vector>

namespace cvstream {
namespace {

namespace p = cvwire::mixparam;
using corvelmk::kPairPlay;

constexpr std::uint32_t kRate = 48000;
constexpr std::int32_t kMaster = 16;  // the master mix as an output's source
constexpr std::int32_t kAnalogInput = 8;

struct Capture {
    std::vector<std::int32_t> left, right;  // 24-bit samples
};

class MixerStreamsTest : public corvelmk::testing::DriverMachineTest {
protected:
    void SetUp() override {
        DriverMachineTest::SetUp();
        if (HasFatalFailure()) return;
        // An idle card at 48 kHz: a 1 kHz tone then has 48 samples a cycle, one of them on the peak.
        SetCardSetting(0, "DefaultRate", kRate);
        const cvhost::PlugResult plugged = machine_->Plug(*cvboard::BoardDescription::Parse("4444:09").description);
        ASSERT_TRUE(plugged.ok) << plugged.message;
        board_ = machine_->BoardIn(*plugged.slot);
        card_ = FindCard(*plugged.slot);
        ASSERT_NE(card_, nullptr);
        ASSERT_EQ(cvkernel::OpenFile("\\DosDevices\\corvelmkCrd000", cvkernel::Requestor{}, &control_), STATUS_SUCCESS);
        Run(100 * cvclock::kMillisecond);
    }
    void TearDown() override {
        if (control_ != nullptr) cvkernel::CloseFile(control_);
        if (machine_) EXPECT_EQ(machine_->Stop().outstanding, 0u);
    }

    void Run(cvclock::Nanos time) { machine_->Kernel().advanceBy(time); }

    // One mixer parameter through the control device, as `corvelmk mixer set` sends it.
    void Set(std::int32_t module, std::int32_t channel, std::int32_t parameter, std::int32_t value,
             std::int32_t sub = 0) {
        const auto request = cvwire::EncodeParamSet({{module, channel, parameter, sub}, value});
        const cvkernel::RequestResult result = cvkernel::DeviceControl(control_, cvwire::kIoctlParameterSet, request, 8);
        ASSERT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(cvwire::DecodeParamResponse(result.output)->result, 1) << module << "." << channel << "." << parameter;
    }

    std::vector<std::uint8_t> Meter(std::uint32_t code, const cvwire::MeterBlock& block) {
        const cvkernel::RequestResult result = cvkernel::DeviceControl(control_, code, block.bytes(), 1736);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        return result.output;
    }

    // `seconds` of output `output` from now on.
    Capture Record(int output, double seconds) {
        std::string error;
        const std::filesystem::path path = dir_ / ("out" + std::to_string(output) + ".wav");
        auto capture = board_->StartCapture(output, path, seconds, error);
        EXPECT_NE(capture, nullptr) << error;
        Run(static_cast<cvclock::Nanos>((seconds + 0.05) * cvclock::kSecond));
        return Read(path);
    }

    static Capture Read(const std::filesystem::path& path) {
        SF_INFO info{};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        EXPECT_NE(file, nullptr) << path;
        if (file == nullptr) return {};
        std::vector<int> frames(static_cast<std::size_t>(info.frames * info.channels));
        sf_readf_int(file, frames.data(), info.frames);
        sf_close(file);
        Capture capture;
        for (sf_count_t i = 0; i < info.frames; ++i) {
            capture.left.push_back(frames[static_cast<std::size_t>(2 * i)] >> 8);
            capture.right.push_back(frames[static_cast<std::size_t>(2 * i + 1)] >> 8);
        }
        return capture;
    }

    static double Rms(const std::vector<std::int32_t>& samples) {
        double sum = 0;
        for (std::int32_t s : samples) sum += static_cast<double>(s) * s;
        return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
    }

    // A 24-bit WAV of `frames` frames holding `left` and `right` in every frame.
    std::filesystem::path ConstantWav(std::int32_t left, std::int32_t right, std::uint64_t frames) {
        const std::filesystem::path path = dir_ / "constant.wav";
        SF_INFO info{};
        info.samplerate = kRate;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(file, nullptr);
        std::vector<int> samples(2 * frames);
        for (std::uint64_t f = 0; f < frames; ++f) {
            samples[2 * f] = left * 256;
            samples[2 * f + 1] = right * 256;
        }
        sf_writef_int(file, samples.data(), static_cast<sf_count_t>(frames));
        sf_close(file);
        return path;
    }

    void SetInput(int pair, const std::string& source) {
        std::string error;
        ASSERT_TRUE(board_->SetInputSource(pair, *cvboard::InputSourceSpec::Parse(source).source, error)) << error;
    }

    cvboard::Board* board_ = nullptr;
    corvelmk::CardContext* card_ = nullptr;
    PFILE_OBJECT control_ = nullptr;
};

// Output 0 takes the master mix; output 1 the tone itself at unity, the reference. Logical channels 0 and 1 are
// hardware inputs 0 and 1, panned hard left and hard right by default.
TEST_F(MixerStreamsTest, AToneComesOutOfTheMasterMixAtTheLevelTheCoefficientsSay) {
    SetInput(0, "tone:1000");
    Set(2, 0, p::kOutRoute, kMaster);
    Set(2, 1, p::kOutRoute, kAnalogInput);
    struct Case {
        const char* what;
        std::vector<std::array<std::int32_t, 4>> sets;  // module, channel, parameter, value
        double left, right;                               // expected factors on output 0
    };
    const Case cases[] = {
        {"defaults", {}, 1.0, 1.0},
        {"gain of channel 0 at half", {{0, 0, p::kChnGain, 0x4000}}, 0.5, 1.0},
        {"channel 0 muted", {{0, 0, p::kChnMute, 1}}, 0.0, 1.0},
        {"channel 0 at half panned to the centre, channel 1 muted",
         {{0, 0, p::kChnGain, 0x4000}, {0, 0, p::kChnMasterPan, 0x8000}, {0, 1, p::kChnMute, 1}},
         0.5,
         0.5},
        {"channel 1 soloed", {{0, 1, p::kChnSolo, 1}}, 0.0, 1.0},
        {"master at a quarter, right output volume at half",
         {{1, 0, p::kSumVol, 0x2000}, {2, 0, p::kOutVolRight, 0x4000}},
         0.25,
         0.5},
        {"channel 0 on bus 0 only", {{0, 0, p::kChnMasterVol, 0}, {0, 0, p::kChnBusVol, 0x8000}}, 0.0, 1.0},
    };
    for (const Case& c : cases) {
        for (const auto& s : c.sets) Set(s[0], s[1], s[2], s[3]);
        const Capture reference = Record(1, 0.25);
        const Capture mixed = Record(0, 0.25);
        const double input = Rms(reference.left);
        ASSERT_GT(input, 1e5) << c.what;
        for (const auto& [samples, factor, side] :
             {std::tuple{&mixed.left, c.left, "left"}, std::tuple{&mixed.right, c.right, "right"}}) {
            const double rms = Rms(*samples);
            if (factor == 0.0) {
                EXPECT_EQ(rms, 0.0) << c.what << " " << side;
            } else {
                EXPECT_NEAR(20 * std::log10(rms / input), 20 * std::log10(factor), 0.01) << c.what << " " << side;
            }
        }
        // Back to the defaults for the next case.
        for (const auto& s : c.sets) {
            const cvwire::MixerParamInfo* info = cvwire::FindMixerParam(s[0], s[2]);
            Set(s[0], s[1], s[2], cvwire::MixerParamDefault(*info, s[1]));
        }
    }
}

// A stream on play pair 1-2 (logical channels 4 and 5, hard left and right) and a constant on input pair 0, both
// into the master: every output frame is the stream's frame plus the constant, to the sample.
TEST_F(MixerStreamsTest, AStreamAndAnInputOnTheMasterGiveTheSampleExactSum) {
    constexpr std::int32_t kLeft = 0x123456;
    constexpr std::int32_t kRight = -0x0F00F0;
    SetInput(0, "file:" + ConstantWav(kLeft, kRight, 2 * kRate).string());
    Set(2, 0, p::kOutRoute, kMaster);
    corvelmk::ChannelPair* pair = FindPair(*card_, kPairPlay, "Corvel MK 1-2");
    ASSERT_NE(pair, nullptr);
    std::string error;
    auto capture = board_->StartCapture(0, dir_ / "sum.wav", 0.5, error);
    ASSERT_NE(capture, nullptr) << error;
    constexpr std::uint64_t kFrames = 9600;
    OpenFailure failure;
    auto client = StreamClient::Play(*card_, *pair, std::make_unique<testing::RampSource>(kFrames, kRate), failure);
    ASSERT_TRUE(client) << failure.message;
    Run(600 * cvclock::kMillisecond);
    const Capture out = Read(dir_ / "sum.wav");
    ASSERT_FALSE(out.left.empty());
    std::size_t first = 0;
    while (first < out.left.size() && out.left[first] == kLeft) ++first;
    ASSERT_LT(first + kFrames, out.left.size()) << "the stream was not heard in full";
    for (std::size_t f = 0; f < first; ++f) ASSERT_EQ(out.right[f], kRight) << f;
    for (std::uint64_t k = 0; k < kFrames; ++k) {
        const auto ramp = static_cast<std::int32_t>(k + 1) * 256;  // the 16-bit ramp in 24 bits
        ASSERT_EQ(out.left[first + k], kLeft + ramp) << "frame " << k;
        ASSERT_EQ(out.right[first + k], kRight + ramp) << "frame " << k;
    }
}

// The analog input's meters with a full tone of known amplitude: the level word is the peak in 16 bits.
TEST_F(MixerStreamsTest, TheMetersOfAKnownToneReadItsPeak) {
    SetInput(0, "tone:1000");  // peak 2^22, a quarter of full scale at 24 bits
    Set(0, 0, p::kChnGain, 0x4000);
    cvwire::MeterBlock block;
    block.setWord(0, cvwire::kMeterRequest, 1);
    block.setWord(1, cvwire::kMeterRequest, 1);
    block.setWord(cvwire::MeterRecordOfSum(0), cvwire::kMeterRequest, 1);
    block = *cvwire::MeterBlock::FromBytes(Meter(cvwire::kIoctlMeterAttach, block));
    ASSERT_EQ(block.result(), 1);
    Run(50 * cvclock::kMillisecond);
    const cvwire::MeterBlock read = *cvwire::MeterBlock::FromBytes(Meter(cvwire::kIoctlMeterRead, block));
    constexpr std::int32_t kPeak = (1 << 22) >> 7;
    EXPECT_EQ(read.word(0, cvwire::kMeterInput), kPeak);
    EXPECT_EQ(read.word(0, cvwire::kMeterPostGain), kPeak / 2);
    EXPECT_EQ(read.word(0, cvwire::kMeterPostFader), kPeak / 2);
    EXPECT_EQ(read.word(0, cvwire::kMeterState), 1);
    EXPECT_EQ(read.word(1, cvwire::kMeterInput), kPeak);
    EXPECT_EQ(read.word(1, cvwire::kMeterPostGain), kPeak);
    // The master left sum: channel 0's send at half, plus the silent playback channels.
    EXPECT_EQ(read.word(cvwire::MeterRecordOfSum(0), cvwire::kMeterInput), kPeak / 2);
    const cvwire::MeterBlock released = *cvwire::MeterBlock::FromBytes(Meter(cvwire::kIoctlMeterRelease, read));
    EXPECT_EQ(released.slotRef(0), 0u);
}

}  // namespace
}  // namespace cvstream
