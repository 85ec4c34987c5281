// The wave streams behind open pins: the KS states mapped onto the channel pair, a capture pin recording the
// board's input, the card's clock held by another stream (OS 5 and OS 6 negotiate differently), positions,
// SetFormat, the adapter's power states, the intersection and the bridge pins' names by OS, the stream status
// command, and an 8-channel stream spread over the four play pairs of group 3.
#include "driver/audio/wave/adapter_power.h"
#include "driver/audio/wave/tests/wave_test_fixture.h"
#include "driver/audio/clock/clock_rates.h"
#include "driver/audio/wave/wave_format.h"
#include "driver/core/service/interrupt_service.h"
#include "shared/command_frame.h"
#include "shared/ioctl_codes.h"

#include <sndfile.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>

namespace corvelmk::testing {
namespace {

class WaveStreamsTest : public WaveTest {
protected:
    // The client position of a pin, in bytes.
    static ULONG Position(cvks::KsPinHandle& pin) {
        cvks::KsPosition position{};
        EXPECT_EQ(pin.GetPosition(position), STATUS_SUCCESS);
        return static_cast<ULONG>(position.PlayOffset);
    }
};

// Each KS state step as the port makes it (one state at a time), and what the pair shows after it: its flags,
// whether its ring was rewound (ring position at the ring's start, nothing pumped since) and whether the client
// position is back at 0.
TEST_F(WaveStreamsTest, StateStepsMapOntoThePairForRenderAndCapture) {
    Start();
    auto filter = OpenByName("Corvel MK 1-2", KSCATEGORY_AUDIO);
    ASSERT_NE(filter, nullptr);
    struct Step {
        KSSTATE state;
        LONG running, paused;
        bool rewound;       // ring position at the start, no frame pumped since the rewind
        bool clientAtZero;  // the client position
    };
    struct Sequence {
        const char* name;
        ULONG pinId;
        LONG direction;
        LONG pausedAtOpen;
        std::vector<Step> steps;
    };
    const Sequence sequences[] = {
        {"render", 0, kPairPlay, 0,
         {{KSSTATE_ACQUIRE, 0, 1, true, true},  // from stop: the pause action marks the idle pair paused
          {KSSTATE_PAUSE, 0, 1, true, true},    // not from run: nothing
          {KSSTATE_RUN, 1, 0, false, false},
          {KSSTATE_PAUSE, 1, 1, false, false},
          {KSSTATE_RUN, 1, 0, false, false},
          {KSSTATE_PAUSE, 1, 1, false, false},
          {KSSTATE_ACQUIRE, 0, 0, true, false},  // from pause: stopped and rewound, the client buffer kept
          {KSSTATE_STOP, 0, 0, true, true},
          {KSSTATE_ACQUIRE, 0, 1, true, true},
          {KSSTATE_PAUSE, 0, 1, true, true},
          {KSSTATE_RUN, 1, 0, false, false}}},
        {"capture", 2, kPairRecord, 1,
         {{KSSTATE_ACQUIRE, 0, 1, true, true},  // from stop: nothing
          {KSSTATE_PAUSE, 0, 1, true, true},
          {KSSTATE_RUN, 1, 0, false, false},
          {KSSTATE_PAUSE, 1, 1, false, false},
          {KSSTATE_RUN, 1, 0, false, false},
          {KSSTATE_PAUSE, 1, 1, false, false},
          {KSSTATE_ACQUIRE, 0, 1, true, false},
          {KSSTATE_STOP, 0, 1, true, true},
          {KSSTATE_ACQUIRE, 0, 1, true, true},
          {KSSTATE_PAUSE, 0, 1, true, true},
          {KSSTATE_RUN, 1, 0, false, false}}},
    };
    for (const Sequence& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        NTSTATUS status = 0;
        auto pin = CreatePin(*filter, sequence.pinId, 2, 48000, 2, status);
        ASSERT_NE(pin, nullptr) << std::hex << status;
        ChannelPair* pair = Pair(sequence.direction, "Corvel MK 1-2");
        ASSERT_NE(pair, nullptr);
        EXPECT_EQ(pair->open, 1);
        EXPECT_EQ(pair->running, 0);
        EXPECT_EQ(pair->paused, sequence.pausedAtOpen);
        for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
            const Step& step = sequence.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            ASSERT_EQ(pin->SetState(step.state), STATUS_SUCCESS);
            // Time passes in every state: a running pair moves, a paused or stopped one keeps its place.
            const ULONG before = Position(*pin);
            Run(20 * cvclock::kMillisecond);
            const ULONG after = Position(*pin);
            EXPECT_EQ(pair->open, 1);
            EXPECT_EQ(pair->running, step.running);
            EXPECT_EQ(pair->paused, step.paused);
            if (step.rewound) {
                EXPECT_EQ(pair->ringPosition, pair->ringStart);
                EXPECT_EQ(pair->totalFrames, 0u);
            } else {
                EXPECT_GT(pair->totalFrames, 0u);
            }
            EXPECT_EQ(after == 0, step.clientAtZero) << after;
            if (step.running == 0 || step.paused != 0) {
                EXPECT_EQ(after, before);
            } else {
                EXPECT_NE(after, before);
            }
        }
        pin.reset();
        EXPECT_EQ(pair->open, 0);
    }
}

// Command 12 of the control device's write group reports the stream on a pair as the pins move it: none, open
// and stopped, paused, started but not yet aligned with the card (the capture pin keeps the card's DMA running),
// running with its frames counted, and none again once the pin is closed.
TEST_F(WaveStreamsTest, StreamStatusCommandFollowsThePinsOfAPair) {
    Start();
    PFILE_OBJECT control = nullptr;
    ASSERT_EQ(cvkernel::OpenFile("\\DosDevices\\corvelmkCrd000", cvkernel::Requestor{}, &control), STATUS_SUCCESS);
    struct Status {
        std::int32_t state, open, running, paused;
        std::uint64_t frames;
    };
    // Group 0, output list, first pair: "Corvel MK 1-2" as a play pair.
    auto ask = [&]() -> Status {
        std::vector<std::uint8_t> request(cvwire::kCommandHeaderBytes + cvwire::cmd_size::kStreamStatus, 0);
        const std::int32_t params[] = {0, kPairPlay, 0};
        std::vector<std::uint8_t> paramBytes(cvwire::cmd_size::kStreamStatus, 0);
        std::memcpy(paramBytes.data(), params, sizeof params);
        EXPECT_TRUE(cvwire::EncodeCommandFrame(cvwire::cmd::kStreamStatus, paramBytes, request));
        const cvkernel::RequestResult result = cvkernel::DeviceControl(
            control, cvwire::kIoctlCommandWrite, request,
            static_cast<ULONG>(cvwire::kResponseHeaderBytes + cvwire::cmd_size::kStreamStatus));
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        const std::optional<cvwire::ResponseHeader> header = cvwire::ReadResponseHeader(result.output);
        EXPECT_TRUE(header && header->result == 1 && header->length == 40);
        auto word = [&](std::size_t at) {
            return cvwire::ReadI32(result.output, cvwire::kResponseHeaderBytes + at).value_or(-1);
        };
        namespace layout = cvwire::cmd_layout;
        return {word(layout::kStreamState), word(layout::kStreamWord16), word(layout::kStreamWord20),
                word(layout::kStreamWord24),
                static_cast<std::uint32_t>(word(layout::kStreamWord28)) |
                    static_cast<std::uint64_t>(static_cast<std::uint32_t>(word(layout::kStreamWord28 + 4))) << 32};
    };
    EXPECT_EQ(ask().state, 0);
    EXPECT_EQ(ask().open, 0);

    auto filter = OpenByName("Corvel MK 1-2", KSCATEGORY_AUDIO);
    ASSERT_NE(filter, nullptr);
    NTSTATUS status = 0;
    auto capture = CreatePin(*filter, 2, 2, 48000, 2, status);
    ASSERT_NE(capture, nullptr) << std::hex << status;
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    auto render = CreatePin(*filter, 0, 2, 48000, 2, status);
    ASSERT_NE(render, nullptr) << std::hex << status;
    Status now = ask();
    EXPECT_EQ(now.state, 4);
    EXPECT_EQ(now.open, 1);
    EXPECT_EQ(now.running, 0);

    ASSERT_EQ(render->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(ask().state, 1);
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(ask().state, 3);  // the card's DMA already runs: the pair waits for the next block to align
    Run(20 * cvclock::kMillisecond);
    now = ask();
    EXPECT_EQ(now.state, 2);
    EXPECT_EQ(now.running, 1);
    EXPECT_EQ(now.paused, 0);
    EXPECT_GT(now.frames, 480u);  // at least 10 ms at 48 kHz
    EXPECT_LE(now.frames, 48000u);

    ASSERT_EQ(render->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    now = ask();
    EXPECT_EQ(now.state, 1);
    EXPECT_EQ(now.running, 1);
    EXPECT_EQ(now.paused, 1);
    render.reset();
    capture.reset();
    EXPECT_EQ(ask().state, 0);
    cvkernel::CloseFile(control);
}

// A capture pin on the first pair records hardware input 0: the frames behind the position are the board's
// 1 kHz tone at half full scale, as many cycles a second as the card's rate gives.
TEST_F(WaveStreamsTest, ACapturePinRecordsTheBoardsInputTone) {
    Start();
    std::string error;
    ASSERT_TRUE(board_->SetInputSource(0, *cvboard::InputSourceSpec::Parse("tone:1000").source, error)) << error;
    auto filter = OpenByName("Corvel MK 1-2", KSCATEGORY_CAPTURE);
    ASSERT_NE(filter, nullptr);
    NTSTATUS status = 0;
    auto pin = CreatePin(*filter, 2, 2, 48000, 2, status);
    ASSERT_NE(pin, nullptr) << std::hex << status;
    cvks::PinBuffer buffer;
    ASSERT_EQ(pin->Buffer(buffer), STATUS_SUCCESS);
    ::close(buffer.fd);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<std::int16_t> left, right;
    ULONG last = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer.address);
    for (int step = 0; step < 100; ++step) {
        Run(5 * cvclock::kMillisecond);
        const ULONG now = Position(*pin);
        for (ULONG at = last; at != now; at = (at + 4) % buffer.size) {
            std::int16_t frame[2];
            std::memcpy(frame, bytes + at, sizeof frame);
            left.push_back(frame[0]);
            right.push_back(frame[1]);
        }
        last = now;
    }
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    const double rate = board_->State().dma.sampleRate;
    ASSERT_EQ(rate, 48000.0);
    // Half a second read; the first 50 ms may hold the start.
    ASSERT_GT(left.size(), 22000u);
    left.erase(left.begin(), left.begin() + 2400);
    right.erase(right.begin(), right.begin() + 2400);
    const auto [low, high] = std::minmax_element(left.begin(), left.end());
    EXPECT_NEAR(*high, 16384, 200);
    EXPECT_NEAR(*low, -16384, 200);
    EXPECT_EQ(left, right);
    std::vector<std::size_t> rising;
    for (std::size_t i = 1; i < left.size(); ++i) {
        if (left[i - 1] < 0 && left[i] >= 0) rising.push_back(i);
    }
    ASSERT_GT(rising.size(), 100u);
    const double cycles = static_cast<double>(rising.size() - 1) * rate /
                          static_cast<double>(rising.back() - rising.front());
    EXPECT_NEAR(cycles, 1000.0, 1.0);
    // No frame lost or repeated between the reads: every cycle is 48 frames long.
    for (std::size_t i = 1; i < rising.size(); ++i) EXPECT_EQ(rising[i] - rising[i - 1], 48u) << i;
}

TEST_F(WaveStreamsTest, PositionFrameSizeAndSilenceFollowTheFormat) {
    Start();
    auto filter = OpenByName("Corvel MK 1-2", KSCATEGORY_AUDIO);
    ASSERT_NE(filter, nullptr);
    NTSTATUS status = 0;
    auto pin = CreatePin(*filter, 0, 2, 48000, 2, status);
    ASSERT_NE(pin, nullptr) << std::hex << status;
    IMiniportWaveCyclicStream* stream = StreamOf(*pin);
    ASSERT_NE(stream, nullptr);
    // 19200 bytes are 4800 frames of 208 x 100 ns (the factor is truncated from 208.33).
    LONGLONG position = 19200;
    ASSERT_EQ(stream->NormalizePhysicalPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, 998400);
    ULONG frame = 0;
    EXPECT_EQ(stream->SetNotificationFreq(10, &frame), 10u);
    EXPECT_EQ(frame, 1920u);
    EXPECT_EQ(stream->SetNotificationFreq(10, nullptr), 10u);
    std::uint8_t silence[8];
    std::memset(silence, 0x11, sizeof silence);
    stream->Silence(silence, 6);
    EXPECT_EQ(std::vector<std::uint8_t>(silence, silence + 8), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0x11, 0x11}));
    // 8-bit samples are silent at 0x80.
    auto capture = CreatePin(*filter, 2, 2, 48000, 1, status);
    ASSERT_NE(capture, nullptr) << std::hex << status;
    IMiniportWaveCyclicStream* eight = StreamOf(*capture);
    ASSERT_NE(eight, nullptr);
    std::memset(silence, 0x11, sizeof silence);
    eight->Silence(silence, 4);
    EXPECT_EQ(std::vector<std::uint8_t>(silence, silence + 5), (std::vector<std::uint8_t>{0x80, 0x80, 0x80, 0x80, 0x11}));
    position = 441;
    ASSERT_EQ(eight->NormalizePhysicalPosition(&position), STATUS_SUCCESS);
    EXPECT_EQ(position, 220 * 208);
}

// SetFormat as PortCls calls it: refused while running, then on the stopped stream a new rate moves the card's
// clock; a refused format leaves the format and the rate as they were.
TEST_F(WaveStreamsTest, SetFormatChangesTheCardRateOnlyWhenStopped) {
    Start();
    auto filter = OpenByName("Corvel MK 1-2", KSCATEGORY_AUDIO);
    ASSERT_NE(filter, nullptr);
    NTSTATUS status = 0;
    auto pin = CreatePin(*filter, 0, 2, 48000, 2, status);
    ASSERT_NE(pin, nullptr) << std::hex << status;
    IMiniportWaveCyclicStream* stream = StreamOf(*pin);
    ASSERT_NE(stream, nullptr);
    auto faster = WaveFormat(2, 96000, 2);
    auto* format = reinterpret_cast<PKSDATAFORMAT>(faster.data());

    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Run(20 * cvclock::kMillisecond);
    EXPECT_EQ(stream->SetFormat(format), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(FrameOf10Ms(*stream), 4u * 480);
    Run(20 * cvclock::kMillisecond);
    EXPECT_EQ(board_->State().dma.sampleRate, 48000u);

    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    ASSERT_EQ(stream->SetFormat(format), STATUS_SUCCESS);
    EXPECT_EQ(FrameOf10Ms(*stream), 4u * 960);
    Run(20 * cvclock::kMillisecond);
    EXPECT_EQ(board_->State().dma.sampleRate, 96000u);
    const ClockSource* source = PairClockSource(*Pair(kPairPlay, "Corvel MK 1-2"));
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(CurrentRate(*source), 96000u);

    struct Refused {
        std::vector<UCHAR> format;
        NTSTATUS status;
    };
    auto video = WaveFormat(2, 48000, 2);
    reinterpret_cast<KSDATAFORMAT*>(video.data())->MajorFormat = KSDATAFORMAT_SUBTYPE_PCM;  // not audio
    for (const Refused& refused : {Refused{WaveFormat(2, 300000, 2), STATUS_INVALID_PARAMETER},
                                   Refused{WaveFormat(4, 48000, 2), STATUS_INVALID_PARAMETER},
                                   Refused{video, STATUS_UNSUCCESSFUL}}) {
        auto copy = refused.format;
        EXPECT_EQ(stream->SetFormat(reinterpret_cast<PKSDATAFORMAT>(copy.data())), refused.status);
        EXPECT_EQ(FrameOf10Ms(*stream), 4u * 960);
    }
    Run(20 * cvclock::kMillisecond);
    EXPECT_EQ(board_->State().dma.sampleRate, 96000u);
}

// The adapter's power object: a low state calls the card's power-down step every time (the periodic service is
// suspended once more), D0 from a low state calls the power-up step, D1 and D0 from D1 call nothing.
TEST_F(WaveStreamsTest, PowerStateChangesCallThePowerSteps) {
    Start();
    CardInstance& card = *g_driver->cardList;
    ASSERT_NE(card.releasedInterface, nullptr);
    // The registration keeps the object's power interface in the card record.
    auto* power = static_cast<IAdapterPowerManagement*>(card.releasedInterface);
    const LONG base = card.context->suspendCount;
    struct Change {
        ULONG state;
        LONG suspended;  // suspensions beyond the base afterwards
    };
    // D2, D3 (a second power-down), D3 again (the same state: ignored), D0 (one power-up), D1, D0 from D1, and
    // two states outside 1-4.
    for (const Change& change : {Change{3, 1}, Change{4, 2}, Change{4, 2}, Change{1, 1}, Change{2, 1}, Change{1, 1},
                                 Change{0, 1}, Change{5, 1}, Change{3, 2}, Change{1, 1}}) {
        POWER_STATE state{};
        state.DeviceState = static_cast<DEVICE_POWER_STATE>(change.state);
        power->PowerChangeState(state);
        EXPECT_EQ(card.context->suspendCount - base, change.suspended) << change.state;
    }
    // The second power-down's suspension is still counted; give it back for the card's own stop.
    ResumePeriodicService(card);
    EXPECT_EQ(card.context->suspendCount, base);
    for (ULONG state = 0; state <= 6; ++state) {
        POWER_STATE query{};
        query.DeviceState = static_cast<DEVICE_POWER_STATE>(state);
        EXPECT_EQ(power->QueryPowerChangeState(query), state >= 1 && state <= 4 ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED)
            << state;
    }
}

// Eight channels on group 3's first play pair fill all four play pairs of the group: channel c comes out of
// output 4 + c / 2, left or right by c's parity, each a ramp of its own.
TEST_F(WaveStreamsTest, EightChannelsOnGroupThreePlayThroughOutputsFourToSeven) {
    Start();
    auto filter = OpenByName("Corvel MK 9-10", KSCATEGORY_RENDER);
    ASSERT_NE(filter, nullptr);
    NTSTATUS status = 0;
    auto pin = CreatePin(*filter, 0, 8, 48000, 2, status);
    ASSERT_NE(pin, nullptr) << std::hex << status;
    constexpr ULONG kFrameBytes = 16;
    // Channel c of frame n: c x 4096 + n mod 4096.
    auto sample = [](ULONG channel, std::uint64_t frame) {
        return static_cast<std::int16_t>(channel * 4096 + frame % 4096);
    };
    RenderFeeder feeder(*pin, kFrameBytes, [&](std::uint64_t frame, std::uint8_t* bytes) {
        std::int16_t samples[8];
        for (ULONG c = 0; c < 8; ++c) samples[c] = sample(c, frame);
        std::memcpy(bytes, samples, sizeof samples);
    });
    ASSERT_EQ(feeder.BufferBytes(), 2880u * kFrameBytes);
    feeder.Fill();
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    std::string error;
    std::vector<std::filesystem::path> paths;
    std::vector<std::shared_ptr<cvboard::OutputCapture>> captures;
    for (int output = 4; output < 8; ++output) {
        paths.push_back(dir_ / ("out" + std::to_string(output) + ".wav"));
        captures.push_back(board_->StartCapture(output, paths.back(), 0.2, error));
        ASSERT_NE(captures.back(), nullptr) << error;
    }
    for (int step = 0; step < 60; ++step) {
        Run(5 * cvclock::kMillisecond);
        feeder.Follow();
    }
    ASSERT_EQ(pin->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    for (int output = 4; output < 8; ++output) {
        SCOPED_TRACE("output " + std::to_string(output));
        SF_INFO info{};
        SNDFILE* file = sf_open(paths[output - 4].c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        std::vector<std::int32_t> samples(static_cast<std::size_t>(info.frames) * info.channels);
        sf_readf_int(file, samples.data(), info.frames);
        sf_close(file);
        const auto leftChannel = static_cast<ULONG>(2 * (output - 4));
        // The first frame of the stream: the right channel (never 0 while it plays) starts.
        std::size_t start = 0;
        while (start < samples.size() / 2 && samples[2 * start + 1] == 0) ++start;
        ASSERT_LT(start + 1000, samples.size() / 2);
        const std::int32_t firstLeft = samples[2 * start] >> 16;
        ASSERT_EQ(firstLeft / 4096, static_cast<std::int32_t>(leftChannel)) << firstLeft;
        const std::uint64_t firstFrame = static_cast<std::uint64_t>(firstLeft % 4096);
        for (std::size_t i = 0; i < 1000; ++i) {
            ASSERT_EQ(samples[2 * (start + i)] >> 16, sample(leftChannel, firstFrame + i)) << i;
            ASSERT_EQ(samples[2 * (start + i) + 1] >> 16, sample(leftChannel + 1, firstFrame + i)) << i;
        }
    }
}

// The same requests on the OS versions that negotiate differently: 5 prefers the card's current rate inside
// the pair's window, 6 proposes from the pin's own range.
class WaveOsTest : public WaveTest, public ::testing::WithParamInterface<ULONG> {
protected:
    WaveOsTest() { kernelOptions_.osMajorVersion = GetParam(); }
    ULONG Os() const { return GetParam(); }
};

TEST_P(WaveOsTest, IntersectionByClientRange) {
    Start();
    auto filter = OpenByName("Corvel MK 1-2", KSCATEGORY_AUDIO);
    ASSERT_NE(filter, nullptr);
    const ClockSource& internal = *Card().clockSources[0];
    // What OS 5 can reach above the card's current rate: the group's window narrowed to the internal clock.
    const ULONG renderTop = std::min<ULONG>(192000, internal.maximumRate);
    const ULONG captureTop = std::min<ULONG>(212000, internal.maximumRate);
    struct Case {
        const char* name;
        ULONG pinId;
        ULONG channels, minBits, maxBits, minRate, maxRate;
        ULONG rate5, rate6;  // 0: no match
        ULONG outChannels, bits, blockAlign, validBits;
    };
    const Case cases[] = {
        {"six channels give two", 0, 6, 8, 16, 8000, 48000, 48000, 48000, 2, 16, 4, 16},
        {"no channels give none", 0, 0, 8, 16, 8000, 48000, 48000, 48000, 0, 16, 0, 16},
        {"24 bits in 4 bytes", 0, 2, 8, 24, 8000, 48000, 48000, 48000, 2, 24, 8, 24},
        {"32 bits carry 24 valid", 0, 2, 8, 32, 8000, 48000, 48000, 48000, 2, 32, 8, 24},
        {"above the own bits", 0, 2, 40, 48, 8000, 48000, 0, 0, 0, 0, 0, 0},
        {"render, any rate", 0, 2, 16, 16, 1000, 400000, 48000, 192000, 2, 16, 4, 16},
        {"capture, any rate", 2, 2, 16, 16, 1000, 400000, 48000, 212000, 2, 16, 4, 16},
        {"render, only high rates", 0, 2, 16, 16, 150000, 400000, renderTop >= 150000 ? renderTop : 0, 192000, 2,
         16, 4, 16},
        {"capture, only high rates", 2, 2, 16, 16, 150000, 400000, captureTop >= 150000 ? captureTop : 0, 212000, 2,
         16, 4, 16},
        {"render, above its window", 0, 2, 16, 16, 200000, 400000, 0, 0, 0, 0, 0, 0},
        {"bridge pin", 1, 2, 16, 16, 8000, 48000, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto range = ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, c.channels, c.minBits, c.maxBits,
                                       c.minRate, c.maxRate);
        std::vector<UCHAR> format;
        const NTSTATUS status = filter->Intersect(c.pinId, &range, sizeof range, format);
        const ULONG rate = Os() == 5 ? c.rate5 : c.rate6;
        if (rate == 0) {
            EXPECT_EQ(status, STATUS_NO_MATCH);
            continue;
        }
        ASSERT_EQ(status, STATUS_SUCCESS);
        ASSERT_EQ(format.size(), 104u);
        const WAVEFORMATEXTENSIBLE wave = WaveOf(format);
        EXPECT_EQ(wave.Format.nSamplesPerSec, rate);
        EXPECT_EQ(wave.Format.nChannels, c.outChannels);
        EXPECT_EQ(wave.Format.wBitsPerSample, c.bits);
        EXPECT_EQ(wave.Format.nBlockAlign, c.blockAlign);
        EXPECT_EQ(wave.Format.nAvgBytesPerSec, c.blockAlign * rate);
        EXPECT_EQ(wave.Samples.wValidBitsPerSample, c.validBits);
        KSDATAFORMAT header{};
        std::memcpy(&header, format.data(), sizeof header);
        EXPECT_EQ(header.FormatSize, 104u);
        EXPECT_EQ(header.SampleSize, c.blockAlign);
    }
    // The length comes first, also for a buffer too small for it, by the client's specifier.
    struct Sized {
        GUID specifier;
        ULONG length;
    };
    for (const Sized& s : {Sized{KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 104}, Sized{KSDATAFORMAT_SPECIFIER_DSOUND, 112},
                           Sized{KSDATAFORMAT_SPECIFIER_NONE, 64}}) {
        const auto range = ClientRange(s.specifier, 2, 8, 16, 8000, 48000);
        auto input = cvks::PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET, 0);
        const KSMULTIPLE_ITEM list{static_cast<ULONG>(8 + sizeof range), 1};
        input.insert(input.end(), reinterpret_cast<const UCHAR*>(&list), reinterpret_cast<const UCHAR*>(&list) + 8);
        input.insert(input.end(), reinterpret_cast<const UCHAR*>(&range),
                     reinterpret_cast<const UCHAR*>(&range) + sizeof range);
        const auto none = filter->Property(input, {});
        EXPECT_EQ(none.status, STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(none.information, s.length);
        const auto small = filter->Property(input, std::vector<UCHAR>(s.length - 1, 0xA5));
        EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(small.information, 0u);
        EXPECT_EQ(small.output, std::vector<UCHAR>(s.length - 1, 0xA5));
        const auto full = filter->Property(input, std::vector<UCHAR>(s.length));
        EXPECT_EQ(full.status, STATUS_SUCCESS);
        EXPECT_EQ(full.information, s.length);
    }
}

// Another stream holds the card's clock at 44100 Hz: on OS 5 the intersection proposes 44100 Hz when the client
// allows it and nothing else, on OS 6 the pin's own range; format validation takes only 44100 Hz on both.
TEST_P(WaveOsTest, AClockHeldByAnotherStreamDecidesTheRate) {
    Start();
    auto holder = OpenByName("Corvel MK 9-10", KSCATEGORY_AUDIO);
    auto filter = OpenByName("Corvel MK 1-2", KSCATEGORY_AUDIO);
    ASSERT_TRUE(holder && filter);
    NTSTATUS status = 0;
    auto held = CreatePin(*holder, 0, 2, 44100, 2, status);
    ASSERT_NE(held, nullptr) << std::hex << status;
    ASSERT_EQ(held->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Run(50 * cvclock::kMillisecond);
    ASSERT_EQ(board_->State().dma.sampleRate, 44100u);
    struct Case {
        ULONG pinId;
        ULONG minRate, maxRate;
        ULONG rate5, rate6;  // 0: no match
    };
    for (const Case& c : {Case{0, 8000, 96000, 44100, 96000}, Case{2, 8000, 96000, 44100, 96000},
                          Case{0, 44100, 44100, 44100, 44100}, Case{0, 48000, 96000, 0, 96000},
                          Case{0, 8000, 32000, 0, 32000}}) {
        const auto range = ClientRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 8, 16, c.minRate, c.maxRate);
        std::vector<UCHAR> format;
        const NTSTATUS answer = filter->Intersect(c.pinId, &range, sizeof range, format);
        const ULONG rate = Os() == 5 ? c.rate5 : c.rate6;
        if (rate == 0) {
            EXPECT_EQ(answer, STATUS_NO_MATCH) << c.minRate << "-" << c.maxRate;
        } else {
            ASSERT_EQ(answer, STATUS_SUCCESS) << c.minRate << "-" << c.maxRate;
            EXPECT_EQ(WaveOf(format).Format.nSamplesPerSec, rate) << c.minRate << "-" << c.maxRate;
        }
    }
    for (const ULONG pinId : {0u, 2u}) {
        EXPECT_EQ(CreatePin(*filter, pinId, 2, 48000, 2, status), nullptr) << pinId;
        EXPECT_EQ(CreatePin(*filter, pinId, 2, 96000, 2, status), nullptr) << pinId;
        auto pin = CreatePin(*filter, pinId, 2, 44100, 2, status);
        EXPECT_NE(pin, nullptr) << pinId << " " << std::hex << status;
    }
    // With the clock given back the card's window opens again.
    held.reset();
    auto pin = CreatePin(*filter, 0, 2, 48000, 2, status);
    EXPECT_NE(pin, nullptr) << std::hex << status;
}

// A bridge pin's name is the text registered for its name GUID (its category's when it has none): OS 6's
// descriptors give card 0's first pair names of its own, OS 5's the shared set's, whose capture bridge has no name.
TEST_P(WaveOsTest, BridgePinNamesComeFromTheMediaCategoriesOfTheirSet) {
    const std::string categories = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MediaCategories\\";
    const struct {
        const char* guid;
        const char* text;
    } registered[] = {
        {"{185FEDF7-9905-11D1-95A9-00C04FB925D3}", "Shared output"},
        {"{DFF21FE3-F70F-11D0-B917-00A0C9223196}", "Line"},
        {"{3C2731F4-11C4-407E-A392-DAA8B69A226B}", "Corvel MK 1-2 output"},
        {"{AA0E3315-0BC8-4A69-9924-4BCD90DAD85C}", "Corvel MK 1-2 input"},
    };
    for (const auto& r : registered) {
        cvreg::Key key;
        ASSERT_EQ(registry_->createKey(categories + r.guid, cvreg::CreateOptions{}, key), cvreg::Status::Ok);
        ASSERT_EQ(registry_->setString(key, "Name", r.text), cvreg::Status::Ok);
    }
    Start();
    auto filter = OpenByName("Corvel MK 1-2", KSCATEGORY_AUDIO);
    ASSERT_NE(filter, nullptr);
    auto name = [&](ULONG pinId, ULONG length, NTSTATUS& status) {
        const cvkernel::RequestResult result = filter->Property(
            cvks::PinProperty(KSPROPSETID_Pin, KSPROPERTY_PIN_NAME, KSPROPERTY_TYPE_GET, pinId),
            std::vector<UCHAR>(length, 0));
        status = result.status;
        if (!NT_SUCCESS(status)) return std::u16string(result.information, u'?');  // a size answer
        std::u16string text(result.information / 2, u'\0');
        std::memcpy(text.data(), result.output.data(), result.information);
        return text;
    };
    const struct {
        ULONG pinId;
        std::u16string os5, os6;  // empty: nothing registered for it
    } pins[] = {
        {0, u"", u""},  // the streaming pin's category is not registered
        {1, u"Shared output", u"Corvel MK 1-2 output"},
        {3, u"Line", u"Corvel MK 1-2 input"},
    };
    for (const auto& pin : pins) {
        SCOPED_TRACE(pin.pinId);
        const std::u16string& expected = Os() == 5 ? pin.os5 : pin.os6;
        NTSTATUS status = 0;
        const std::u16string got = name(pin.pinId, 256, status);
        if (expected.empty()) {
            EXPECT_EQ(status, STATUS_NOT_FOUND);
            continue;
        }
        ASSERT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(got, expected + u'\0');
        // The caller learns the size first; a buffer short of it is refused.
        EXPECT_EQ(name(pin.pinId, 0, status).size(), (expected.size() + 1) * 2);
        EXPECT_EQ(status, STATUS_BUFFER_OVERFLOW);
        name(pin.pinId, 4, status);
        EXPECT_EQ(status, STATUS_BUFFER_TOO_SMALL);
    }
}

INSTANTIATE_TEST_SUITE_P(Os, WaveOsTest, ::testing::Values(5u, 6u),
                         [](const ::testing::TestParamInfo<ULONG>& param) { return "Os" + std::to_string(param.param); });

}  // namespace
}  // namespace corvelmk::testing
