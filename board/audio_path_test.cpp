#include "board/audio_test_rig.h"
#include "board/sample_clock.h"
#include "os/registry/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <map>
#include <vector>

namespace cvboard {
namespace {

using testing::AudioRig;

// A distinct 24-bit value for every channel and stream frame, negative ones included.
std::int32_t Pattern(int channel, std::uint64_t frame) {
    const std::uint32_t bits = (static_cast<std::uint32_t>(channel) * 0x10F0Bu + static_cast<std::uint32_t>(frame) * 7919u +
                                0x7FFFF0u) & 0xFFFFFFu;
    return bits >= 0x800000u ? static_cast<std::int32_t>(bits) - 0x1000000 : static_cast<std::int32_t>(bits);
}

// How the driver's play pump lays a stream frame into the ring: its low 24 bits, with junk above that the card
// must ignore.
std::uint32_t PlayWord(int channel, std::uint64_t frame) {
    return (static_cast<std::uint32_t>(Pattern(channel, frame)) & 0xFFFFFFu) | 0xA5000000u;
}

std::vector<StereoFrame> ReadWav(const std::filesystem::path& path, SF_INFO& info) {
    info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        ADD_FAILURE() << "cannot open " << path << ": " << sf_strerror(nullptr);
        return {};
    }
    std::vector<int> words(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_int(file, words.data(), info.frames);
    sf_close(file);
    std::vector<StereoFrame> frames;
    for (std::size_t i = 0; i + 1 < words.size(); i += 2) frames.push_back({words[i] >> 8, words[i + 1] >> 8});
    return frames;
}

// The driver's view of a stream: play areas primed with frames 0..L-1, and after each block interrupt the half
// the card reports as finished is refilled with the frames L later, so the card reads one unbroken stream.
class PlayStream {
public:
    PlayStream(AudioRig& rig, int channels) : rig_(rig), channels_(channels) {
        for (int c = 0; c < channels_; ++c) {
            for (std::uint32_t f = 0; f < rig_.ringFrames; ++f) rig_.SetPlayWord(c, f, PlayWord(c, f));
        }
        rig_.onBlock = [this](std::uint32_t half) { Refill(half); };
    }

private:
    void Refill(std::uint32_t half) {
        const std::uint32_t length = rig_.ringFrames / 2;
        written_ += length;  // the frames of this half were the stream's frames [written_ - L, ...)
        for (int c = 0; c < channels_; ++c) {
            for (std::uint32_t f = 0; f < length; ++f) {
                const std::uint64_t frame = written_ - length + rig_.ringFrames + f;
                rig_.SetPlayWord(c, half * length + f, PlayWord(c, frame));
            }
        }
    }

    AudioRig& rig_;
    int channels_;
    std::uint64_t written_ = 0;
};

TEST(BoardAudio, PlayAreasComeOutOfTheOutputsBitExactHalfAfterHalfAcrossWraps) {
    AudioRig rig(2);  // a ring of 32 frames
    cvtest::TempDir dir;
    PlayStream stream(rig, kPlaybackChannels);
    rig.RouteOutputsDirect();
    // Every output checked at every half, as the block interrupt sees it.
    std::uint64_t halvesChecked = 0;
    auto refill = rig.onBlock;
    rig.onBlock = [&](std::uint32_t half) {
        const std::uint32_t length = rig.ringFrames / 2;
        for (int o = 0; o < kOutputs; ++o) {
            const StereoBlock played = rig.board.LastOutput(o);
            ASSERT_EQ(played.size(), length);
            for (std::uint32_t f = 0; f < length; ++f) {
                const std::uint64_t frame = halvesChecked * length + f;
                ASSERT_EQ(played[f], (StereoFrame{Pattern(2 * o, frame), Pattern(2 * o + 1, frame)}))
                    << "output " << o << " stream frame " << frame;
            }
        }
        ++halvesChecked;
        refill(half);
    };
    rig.Start(0xFFFF, 0);
    // A capture from the first half on holds the same stream: 5 halves and 3 frames of a sixth.
    std::string error;
    const double seconds = (5 * 16 + 3) / 48000.0;
    auto capture = rig.board.StartCapture(3, dir / "out3.wav", seconds, error);
    ASSERT_NE(capture, nullptr) << error;
    rig.RunHalves(7);
    EXPECT_EQ(halvesChecked, 7u);

    const CaptureStatus status = capture->Wait();
    EXPECT_EQ(status.state, CaptureStatus::State::Done) << status.error;
    EXPECT_EQ(status.written, 83u);
    SF_INFO info;
    const std::vector<StereoFrame> frames = ReadWav(dir / "out3.wav", info);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    EXPECT_EQ(info.samplerate, 48000);
    ASSERT_EQ(frames.size(), 83u);
    for (std::uint64_t f = 0; f < frames.size(); ++f) {
        ASSERT_EQ(frames[f], (StereoFrame{Pattern(6, f), Pattern(7, f)})) << "captured frame " << f;
    }
    EXPECT_EQ(rig.board.State().audio.busErrors, 0u);
}

TEST(BoardAudio, OnlyEnabledChannelsAreReadOrWrittenAndOnlyWhileRunning) {
    struct Case {
        const char* name;
        std::uint32_t play;
        std::uint32_t record;
        bool run;
    };
    const Case cases[] = {
        {"one play and one record channel", 1u << 3, 1u << 9, true},
        {"every channel but the run bit clear", 0xFFFF, 0xFFFF, false},
        {"nothing enabled", 0, 0, true},
        {"only bits of channels the card does not have", 0xFFFF0000, 0xFFFF0000, true},
    };
    constexpr std::uint32_t kUntouched = 0xDEADBEEF;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioRig rig(2);
        PlayStream stream(rig, kPlaybackChannels);
        rig.RouteOutputsDirect();
        for (int channel = 0; channel < 32; ++channel) {
            for (std::uint32_t f = 0; f < rig.ringFrames; ++f) {
                rig.bus.SetWord(rig.Address(static_cast<std::uint32_t>(channel), f), kUntouched);
            }
        }
        std::string error;
        ASSERT_TRUE(rig.board.SetInputSource(4, *InputSourceSpec::Parse("tone:1000").source, error)) << error;
        rig.Start(c.play, c.record);
        if (!c.run) rig.board.Write32(reg::kControl, control::kDmaEnable);
        rig.RunHalves(4);

        std::set<std::uint64_t> expectedReads;
        std::set<std::uint64_t> expectedWrites;
        for (int channel = 0; channel < kPlaybackChannels && c.run; ++channel) {
            for (std::uint32_t half = 0; half < 2; ++half) {
                if ((c.play >> channel) & 1u) expectedReads.insert(rig.Address(32 + channel, half * 16));
                if ((c.record >> channel) & 1u) expectedWrites.insert(rig.Address(channel, half * 16));
            }
        }
        EXPECT_EQ(rig.bus.reads, expectedReads);
        EXPECT_EQ(rig.bus.writes, expectedWrites);
        for (int channel = 0; channel < 32; ++channel) {
            if ((c.record >> channel) & 1u && c.run && channel < kInputChannels) continue;
            for (std::uint32_t f = 0; f < rig.ringFrames; ++f) {
                ASSERT_EQ(rig.RecordWord(channel, f), kUntouched) << "record channel " << channel << " frame " << f;
            }
        }
        // The mixer sends play channels 2 and 3 to output 1: only an enabled, running channel sounds.
        const StereoBlock played = rig.board.LastOutput(1);
        const bool rightSounds = c.run && ((c.play >> 3) & 1u);
        const bool leftSounds = c.run && ((c.play >> 2) & 1u);
        bool anyRight = false;
        bool anyLeft = false;
        for (const StereoFrame& frame : played) {
            anyRight = anyRight || frame.right != 0;
            anyLeft = anyLeft || frame.left != 0;
        }
        EXPECT_EQ(anyRight, rightSounds);
        EXPECT_EQ(anyLeft, leftSounds);
        EXPECT_EQ(rig.board.State().audio.halves, 4u);
        EXPECT_EQ(rig.board.State().audio.silentHalves, c.run ? 0u : 4u);
    }
}

TEST(BoardAudio, AreasOutsideTheBufferAreCountedNeverTouched) {
    // A buffer that holds the record areas and the first 8 play areas only.
    AudioRig rig(2, 48000, std::size_t{40} * 32 * 4);
    rig.RouteOutputsDirect();
    rig.Start(0x0300, 0x0001);  // play channels 8 and 9 lie in areas 40 and 41, past the end
    rig.RunHalves(3);
    const AudioState audio = rig.board.State().audio;
    EXPECT_EQ(audio.busErrors, 6u);
    EXPECT_EQ(audio.lastBusErrorAddress, rig.Address(41, 16 * 0)) << "the third half is half 0 again";
    EXPECT_EQ(audio.playReads, 0u);
    EXPECT_EQ(audio.recordWrites, 3u);
    for (const StereoFrame& frame : rig.board.LastOutput(4)) EXPECT_EQ(frame, StereoFrame{});
}

TEST(BoardAudio, ACardWithoutBusMemoryCountsItsTransfersAsBusErrors) {
    cvclock::VirtualClock clock;
    testing::RecordingLine line(clock);
    line.onAssert = [] {};
    Board board(BoardDescription{}, clock, line, nullptr);
    board.Write32(reg::kDmaBlockSize, 2);
    board.Write32(reg::kDmaBufferAddress, 0x1000);
    board.Write32(reg::kPlayEnable, 0x3);
    board.Write32(reg::kRecordEnable, 0x3);
    board.Write32(reg::kControl, control::kDmaEnable | control::kRun);
    clock.advanceBy(10 * cvclock::kMillisecond);
    const BoardState state = board.State();
    EXPECT_GT(state.dma.halves, 0u);
    EXPECT_EQ(state.audio.busErrors, 4 * state.dma.halves);
}

// Records what the driver's record pump would: after each block interrupt, the half the card reports.
std::map<int, std::vector<std::int32_t>> RecordHalves(AudioRig& rig, std::vector<int> channels, int halves) {
    std::map<int, std::vector<std::int32_t>> got;
    rig.onBlock = [&](std::uint32_t half) {
        const std::uint32_t length = rig.ringFrames / 2;
        for (int c : channels) {
            for (std::uint32_t f = 0; f < length; ++f) {
                const std::uint32_t word = rig.RecordWord(c, half * length + f);
                EXPECT_EQ(word & 0xFF000000u, 0u) << "bits 24-31 of a record word are 0";
                got[c].push_back(SampleFromWord(word));
            }
        }
    };
    rig.RunHalves(static_cast<std::uint64_t>(halves));
    rig.onBlock = nullptr;
    return got;
}

TEST(BoardAudio, ACableFeedsAnInputWhatTheOutputPlayedHalfARingEarlier) {
    AudioRig rig(2);
    PlayStream stream(rig, kPlaybackChannels);
    rig.RouteOutputsDirect();
    auto refill = rig.onBlock;
    std::string error;
    ASSERT_TRUE(rig.board.SetInputSource(5, *InputSourceSpec::Parse("cable:2").source, error)) << error;
    rig.Start(0xFFFF, 0x3 << 10);  // input pair 5 is record channels 10 and 11
    std::vector<std::int32_t> left;
    std::vector<std::int32_t> right;
    rig.onBlock = [&](std::uint32_t half) {
        for (std::uint32_t f = 0; f < 16; ++f) {
            left.push_back(SampleFromWord(rig.RecordWord(10, half * 16 + f)));
            right.push_back(SampleFromWord(rig.RecordWord(11, half * 16 + f)));
        }
        refill(half);
    };
    rig.RunHalves(5);
    ASSERT_EQ(left.size(), 80u);
    for (std::size_t f = 0; f < 16; ++f) EXPECT_EQ(left[f], 0) << "nothing played before the first half";
    for (std::size_t f = 16; f < left.size(); ++f) {
        ASSERT_EQ(left[f], Pattern(4, f - 16)) << f;
        ASSERT_EQ(right[f], Pattern(5, f - 16)) << f;
    }
}

TEST(BoardAudio, AToneIsContinuousAcrossHalvesAtItsFrequency) {
    AudioRig rig(4);  // 32-frame halves
    std::string error;
    ASSERT_TRUE(rig.board.SetInputSource(0, *InputSourceSpec::Parse("tone:1000").source, error)) << error;
    rig.Start(0, 0x3);
    const int halves = 48000 / 32;  // one second
    const std::map<int, std::vector<std::int32_t>> got = RecordHalves(rig, {0, 1}, halves);
    const std::vector<std::int32_t>& samples = got.at(0);
    ASSERT_EQ(samples.size(), 48000u);
    EXPECT_EQ(got.at(1), samples) << "both channels carry the tone";
    int crossings = 0;
    std::int32_t peak = 0;
    // A 1 kHz sine at half scale moves at most 2 pi f / rate x A per frame; a jump at a half boundary would not.
    const double maxStep = 2 * 3.14159265358979 * 1000 / 48000 * kToneAmplitude + 1;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
        ASSERT_LE(std::abs(samples[i] - samples[i - 1]), maxStep) << "frame " << i;
        peak = std::max(peak, std::abs(samples[i]));
    }
    EXPECT_NEAR(crossings, 2000, 2);
    EXPECT_NEAR(peak, kToneAmplitude, kToneAmplitude / 100);
}

// A clock whose events all fire late, like a busy machine's timer.
class LateClock final : public cvclock::Clock {
public:
    LateClock(cvclock::VirtualClock& inner, cvclock::Nanos lag) : inner_(inner), lag_(lag) {}
    cvclock::Nanos now() const override { return inner_.now(); }
    cvclock::EventId schedule(cvclock::Nanos at, cvclock::Task fn) override {
        return inner_.schedule(at + lag_, std::move(fn));
    }
    bool cancel(cvclock::EventId id) override { return inner_.cancel(id); }
    bool isVirtual() const override { return true; }

private:
    cvclock::VirtualClock& inner_;
    cvclock::Nanos lag_;
};

// A board on a clock whose events all fire `lag` late, with a 16-frame ring at 32 kHz (a half lasts 0.5 ms).
struct LateBoard {
    explicit LateBoard(cvclock::Nanos lag) : clock(inner, lag), line(inner), bus(AudioRig::kBusAddress, 64 * 32 * 4),
                                             board(BoardDescription{}, clock, line, &bus) {
        line.onAssert = [this] { board.Read32(reg::kStatus); };
        board.SetSampleRate(32000);
    }
    // Enables the channels and starts DMA with the run bit as given.
    void Start(std::uint32_t playEnable, std::uint32_t recordEnable, bool run) {
        board.Write32(reg::kDmaBlockSize, 2);
        board.Write32(reg::kDmaBufferAddress, AudioRig::kBusAddress);
        board.Write32(reg::kRecordEnable, recordEnable);
        board.Write32(reg::kPlayEnable, playEnable);
        board.Write32(reg::kControl, control::kDmaEnable | (run ? control::kRun : 0u));
    }

    cvclock::VirtualClock inner;
    LateClock clock;
    testing::RecordingLine line;
    testing::FakeBus bus;
    Board board;
};

TEST(BoardAudio, ALateTimerMovesEveryHalfItPassedUpToTheCatchUpLimit) {
    struct Case {
        cvclock::Nanos lag;
        std::uint64_t droppedPerInterrupt;
    };
    // At 32 kHz a 16-frame half lasts 0.5 ms. Every boundary fires `lag` late, when 1 + lag / 0.5 ms halves
    // have passed since the one before.
    const Case cases[] = {
        {3 * cvclock::kMillisecond, 0},                                       // 7 halves a time
        {static_cast<cvclock::Nanos>(kMaxAudioCatchUp + 10) * 500'000, 11},  // 75 halves a time
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lag);
        LateBoard late(c.lag);
        cvclock::VirtualClock& inner = late.inner;
        Board& board = late.board;
        late.Start(0x30, 0x1, true);  // play pair 2, record pair 0
        inner.advanceBy(2 * (kDmaSpinUpDelay + kStartInterruptDelay + c.lag));
        ASSERT_EQ(board.State().dma.startInterrupts, 1u);
        cvtest::TempDir dir;
        std::string error;
        auto capture = board.StartCapture(0, dir / "late.wav", 10 * 16 / 32000.0, error);
        ASSERT_NE(capture, nullptr) << error;
        inner.advanceBy(c.lag + 20 * cvclock::kMillisecond);

        const BoardState state = board.State();
        EXPECT_GT(state.dma.skippedHalves, 0u);
        EXPECT_EQ(state.dma.audioHalvesDropped, state.dma.blockInterrupts * c.droppedPerInterrupt);
        EXPECT_EQ(state.audio.halves + state.dma.audioHalvesDropped, state.dma.halves);
        EXPECT_EQ(state.audio.recordWrites, state.audio.halves);
        EXPECT_EQ(capture->Wait().written, 160u) << "sample time runs on through a late timer";
        // Every half without its own interrupt is missed by the enabled pairs, and only by them.
        EXPECT_EQ(state.audio.recordPairMissed[0], state.dma.skippedHalves);
        EXPECT_EQ(state.audio.playPairMissed[2], state.dma.skippedHalves);
        for (std::size_t pair = 0; pair < kChannelPairs; ++pair) {
            if (pair != 0) EXPECT_EQ(state.audio.recordPairMissed[pair], 0u) << pair;
            if (pair != 2) EXPECT_EQ(state.audio.playPairMissed[pair], 0u) << pair;
        }
        board.ResetMissedHalves();
        EXPECT_EQ(board.State().audio.recordPairMissed[0], 0u);
        EXPECT_EQ(board.State().audio.playPairMissed[2], 0u);
    }
}

TEST(BoardAudio, HalvesOnTimeOrWithTheRunBitClearAreNotMissed) {
    for (const bool run : {true, false}) {
        SCOPED_TRACE(run);
        LateBoard late(run ? 0 : 3 * cvclock::kMillisecond);
        late.Start(0x3, 0, run);
        late.inner.advanceBy(50 * cvclock::kMillisecond);
        const BoardState state = late.board.State();
        EXPECT_GT(state.dma.halves, 20u);
        EXPECT_EQ(state.dma.skippedHalves > 0, !run);
        EXPECT_EQ(state.audio.playPairMissed[0], 0u);
    }
}

// A capture hears the output frame by frame from the moment it begins, whatever the engine does meanwhile: the
// sample clock's silence while no ring runs, the ring's halves while one does, silence for the part of a half
// the engine was in when DMA enable fell, and nothing twice or out of order. At 40 kHz a frame lasts exactly
// 25 us, so the start interrupt's 100 us are exactly 4 frames and every expected position is a whole frame.
TEST(BoardAudio, ACaptureKeepsEveryFrameInOrderAcrossTheEnginesStartAndStop) {
    constexpr std::uint32_t kRate = 40000;
    constexpr std::uint64_t kStartFrames = 4;  // kStartInterruptDelay at kRate
    static_assert(FramesToNanos(kStartFrames, kRate) == kStartInterruptDelay);
    enum class Step { Idle, Enable, Disable, Halves, Capture, Listen };
    struct Action {
        Step step;
        std::uint64_t count = 0;  // frames for Idle, halves for Halves
    };
    // What the captured output holds: `frames` of silence, or the stream's frames from `first` on.
    struct Piece {
        bool silent;
        std::uint64_t first;
        std::uint64_t frames;
    };
    struct Case {
        const char* what;
        std::vector<Action> actions;
        std::vector<Piece> expected;
    };
    // The engine is spun up 40 frames (1 ms) after the rig programs its buffer; the idle ticker's chunk is the
    // rig's half ring of 16 frames, so the steps below start and stop the engine inside a chunk.
    const Case cases[] = {
        {"from an idle card across a start, a stop in the middle of a half and a restart",
         {{Step::Idle, 47}, {Step::Capture}, {Step::Idle, 3}, {Step::Enable}, {Step::Halves, 4}, {Step::Idle, 5},
          {Step::Disable}, {Step::Idle, 9}, {Step::Enable}, {Step::Halves, 3}},
         {{true, 0, 3 + kStartFrames}, {false, 0, 64}, {true, 0, 5 + 9 + kStartFrames}, {false, 64, 48}}},
        {"from the middle of a half across a stop on a boundary and a restart",
         {{Step::Idle, 40}, {Step::Enable}, {Step::Halves, 2}, {Step::Idle, 6}, {Step::Capture}, {Step::Halves, 2},
          {Step::Disable}, {Step::Idle, 20}, {Step::Enable}, {Step::Halves, 1}},
         {{false, 38, 26}, {true, 0, 20 + kStartFrames}, {false, 64, 16}}},
        {"from the middle of an idle chunk another capture keeps going",
         {{Step::Idle, 40}, {Step::Listen}, {Step::Idle, 10}, {Step::Capture}, {Step::Idle, 3}, {Step::Enable},
          {Step::Halves, 2}},
         {{true, 0, 3 + kStartFrames}, {false, 0, 32}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AudioRig rig(2, kRate);  // a ring of 32 frames
        cvtest::TempDir dir;
        PlayStream stream(rig, 2);  // output 0
        rig.RouteOutputsDirect();
        rig.board.Write32(reg::kPlayEnable, 0x3);
        std::uint64_t wanted = 0;
        for (const Piece& piece : c.expected) wanted += piece.frames;
        std::shared_ptr<OutputCapture> capture;
        std::shared_ptr<OutputCapture> other;
        std::string error;
        for (const Action& action : c.actions) {
            switch (action.step) {
            case Step::Idle:
                rig.clock.advanceBy(FramesToNanos(action.count, kRate));
                break;
            case Step::Enable:
                rig.board.Write32(reg::kControl, control::kDmaEnable | control::kRun);
                break;
            case Step::Disable:
                rig.board.Write32(reg::kControl, 0);
                break;
            case Step::Halves:
                rig.RunHalves(action.count);
                break;
            case Step::Capture:
                capture = rig.board.StartCapture(0, dir / "out.wav", static_cast<double>(wanted) / kRate, error);
                ASSERT_NE(capture, nullptr) << error;
                break;
            case Step::Listen:
                other = rig.board.StartCapture(0, dir / "other.wav", 1.0, error);
                ASSERT_NE(other, nullptr) << error;
                break;
            }
        }
        ASSERT_NE(capture, nullptr);
        // The last step ends on the capture's last frame: it is complete, not one frame later.
        const CaptureStatus status = capture->Wait();
        ASSERT_EQ(status.state, CaptureStatus::State::Done) << status.error;
        SF_INFO info;
        const std::vector<StereoFrame> frames = ReadWav(dir / "out.wav", info);
        ASSERT_EQ(frames.size(), wanted);
        std::size_t at = 0;
        for (const Piece& piece : c.expected) {
            for (std::uint64_t f = 0; f < piece.frames; ++f, ++at) {
                const StereoFrame want =
                    piece.silent ? StereoFrame{} : StereoFrame{Pattern(0, piece.first + f), Pattern(1, piece.first + f)};
                ASSERT_EQ(frames[at], want) << "captured frame " << at;
            }
        }
    }
}

}  // namespace
}  // namespace cvboard
