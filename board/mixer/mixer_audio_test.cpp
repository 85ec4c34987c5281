// The mixer inside the card: level words and clip flags of known signals read through the registers, a loop
// through a cable and the mixer, and inputs heard on the outputs with no stream running.
#include "board/audio_test_rig.h"
#include "board/mixer/mixer_test_tables.h"
#include "os/registry/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <vector>

namespace cvboard {
namespace {

using testing::AudioRig;
using namespace mixerword;

void WriteEntry(Board& board, std::uint32_t index, std::uint16_t coefficient, std::uint16_t route) {
    board.Write32(reg::kMixerIndex, index);
    board.Write32(reg::kMixerCoefficient, coefficient);
    board.Write32(reg::kMixerRoute, route);
}

std::uint32_t ReadLevel(Board& board, std::uint32_t word) {
    board.Write32(reg::kLevelIndex, word);
    return board.Read32(reg::kClockSelect);
}

std::uint32_t PeekLevel(Board& board, std::uint32_t word) {
    board.Write32(reg::kLevelIndex, word);
    return Board::Peek(board.State(), reg::kClockSelect);
}

void SetInput(Board& board, int pair, const std::string& source) {
    std::string error;
    ASSERT_TRUE(board.SetInputSource(pair, *InputSourceSpec::Parse(source).source, error)) << error;
}

TEST(BoardMixerAudio, LevelWordsHoldEachChannelsPeakUntilTheirRead) {
    AudioRig rig(2, 48000);  // 16-frame halves
    struct Played {
        int channel;
        std::int32_t sample;  // every frame of the channel
    };
    const Played played[] = {{3, 1000}, {4, 5000}, {5, -8388608}, {6, -255}, {7, 127}, {8, 8388607}};
    for (const Played& p : played) {
        for (std::uint32_t f = 0; f < rig.ringFrames; ++f) rig.SetPlayWord(p.channel, f, WordFromSample(p.sample));
    }
    SetInput(rig.board, 0, "tone:1000");  // half scale, 2^22, reached every 48 frames
    WriteEntry(rig.board, 0, 4096, Route(kKindInput, 0, OutputByte(0)));       // output 0 left: half the tone
    WriteEntry(rig.board, 1, 8192, Route(kKindInput, 0, kAccumulate));         // a row of both tone channels,
    WriteEntry(rig.board, 2, 8192, Route(kKindInput, 1, EndIntoMixByte(2)));   // past full scale, into mix 2
    rig.Start(0x1E8, 0);  // channel 4 holds samples but is not enabled
    rig.RunHalves(3);

    struct Case {
        std::uint32_t word;
        std::uint32_t level;
    };
    const Case cases[] = {
        {0x40 | 3, 1000 >> 7},  // bits of 0xBC above the six that select are not looked at
        {4, 0},      {5, 0xFFFF}, {6, 1},      {7, 0},       {8, 0xFFFF}, {16, 0x4000},
        {17, 0},     {33, 0x8000}, {34, 0},    {50, 0xFFFF}, {51, 0},
    };
    // A read answers the word and clears it, and no other.
    EXPECT_EQ(ReadLevel(rig.board, 32), 0x8000u);
    EXPECT_EQ(ReadLevel(rig.board, 32), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(PeekLevel(rig.board, c.word), c.level);
        EXPECT_EQ(PeekLevel(rig.board, c.word), c.level) << "a look clears nothing";
        EXPECT_EQ(ReadLevel(rig.board, c.word), c.level);
        EXPECT_EQ(ReadLevel(rig.board, c.word), 0u) << "the read cleared the word";
    }
    // Every word starts again with the next audio.
    rig.RunHalves(3);
    EXPECT_EQ(PeekLevel(rig.board, 32), 0x8000u);
    for (const Case& c : cases) EXPECT_EQ(PeekLevel(rig.board, c.word), c.level) << c.word;

    rig.board.Reset();
    for (std::uint32_t word = 0; word < kLevelWords; ++word) EXPECT_EQ(PeekLevel(rig.board, word), 0u) << word;
}

void WriteWav(const std::filesystem::path& path, const std::vector<StereoFrame>& frames) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<int> ints;
    for (const StereoFrame& frame : frames) {
        ints.push_back(frame.left * 256);
        ints.push_back(frame.right * 256);
    }
    sf_writef_int(file, ints.data(), static_cast<sf_count_t>(frames.size()));
    sf_close(file);
}

TEST(BoardMixerAudio, ClipFlagsShowAFullScaleSampleOfInputChannelZeroOrOneUntilTheControlRead) {
    struct Case {
        const char* name;
        std::vector<StereoFrame> pair0;
        std::uint32_t flags;
    };
    const Case cases[] = {
        {"left reaches positive full scale", {{8388607, 8388606}}, kClipInput0},
        {"right reaches negative full scale", {{-8388607, -8388608}}, kClipInput1},
        {"both, in different frames", {{-8388608, 0}, {0, 8388607}}, kClipInput0 | kClipInput1},
        {"one step short on both", {{8388606, -8388607}, {-8388607, 8388606}}, 0},
    };
    constexpr std::uint32_t kControl = control::kRun | control::kDmaEnable;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cvtest::TempDir dir;
        WriteWav(dir / "pair0.wav", c.pair0);
        WriteWav(dir / "pair1.wav", {{8388607, -8388608}});  // channels 2 and 3 have no flags
        AudioRig rig(2);
        rig.Start(0, 0);
        SetInput(rig.board, 0, "file:" + (dir / "pair0.wav").string());
        SetInput(rig.board, 1, "file:" + (dir / "pair1.wav").string());
        EXPECT_EQ(rig.board.Read32(reg::kControl), kControl) << "nothing has been heard yet";
        rig.RunHalves(2);
        EXPECT_EQ(Board::Peek(rig.board.State(), reg::kControl), kControl | c.flags);
        EXPECT_EQ(rig.board.Read32(reg::kControl), kControl | c.flags);
        EXPECT_EQ(rig.board.Read32(reg::kControl), kControl) << "the read cleared the flags";
        if (c.flags == 0) continue;
        SetInput(rig.board, 0, "file:" + (dir / "pair0.wav").string());
        rig.RunHalves(1);
        ASSERT_EQ(Board::Peek(rig.board.State(), reg::kControl), kControl | c.flags);
        rig.board.Reset();
        EXPECT_EQ(rig.board.Read32(reg::kControl), 0u) << "a reset clears them";
    }
}

// Output 0 left is playback channel 0 plus half of what came back through the cable from output 0 left half a
// ring before: an echo that the mixer makes of the card's own output, frame for frame.
TEST(BoardMixerAudio, ACableLoopThroughTheMixerEchoesHalfARingLater) {
    AudioRig rig(2);  // 16-frame halves
    constexpr std::uint32_t kHalf = 16;
    auto played = [](std::uint64_t n) { return static_cast<std::int32_t>((n * 7919 % 20001) * 300) - 3000000; };
    SetInput(rig.board, 0, "cable:0");
    WriteEntry(rig.board, 0, 8192, Route(kKindPlayback, 0, kAccumulate));
    WriteEntry(rig.board, 1, 4096, Route(kKindInput, 0, EndIntoMixByte(0)));
    WriteEntry(rig.board, 2, 8192, Route(kKindMix, 0, OutputByte(0)));
    WriteEntry(rig.board, 3, 8192, Route(kKindInput, 0, OutputByte(1)));  // output 0 right: what came back
    for (std::uint32_t f = 0; f < rig.ringFrames; ++f) rig.SetPlayWord(0, f, WordFromSample(played(f)));

    std::vector<std::int32_t> echo;  // output 0 left, frame by frame from the start
    std::uint64_t halves = 0;
    rig.onBlock = [&](std::uint32_t half) {
        const StereoBlock out = rig.board.LastOutput(0);
        ASSERT_EQ(out.size(), kHalf);
        for (std::uint32_t f = 0; f < kHalf; ++f) {
            const std::uint64_t n = halves * kHalf + f;
            const std::int32_t back = n < kHalf ? 0 : echo[n - kHalf];
            const std::int32_t want = Round(std::int64_t{8192} * played(n) + std::int64_t{4096} * back);
            ASSERT_EQ(out[f].left, want) << "frame " << n;
            ASSERT_EQ(out[f].right, back) << "frame " << n;
            ASSERT_EQ(SampleFromWord(rig.RecordWord(0, half * kHalf + f)), back) << "recorded frame " << n;
            echo.push_back(want);
            rig.SetPlayWord(0, half * kHalf + f, WordFromSample(played(n + rig.ringFrames)));
        }
        ++halves;
    };
    rig.Start(0x1, 0x1);
    rig.RunHalves(6);
    EXPECT_EQ(halves, 6u);
}

TEST(BoardMixerAudio, InputsSoundThroughTheMixerWithoutAStreamAndTheClockRestsWhenTheyAreSilent) {
    AudioRig rig(2);  // idle chunks of 16 frames
    const int rightOfOutput2 = kLevelOutputs + 5;
    rig.clock.advanceBy(2 * cvclock::kMillisecond);
    EXPECT_EQ(rig.board.State().audio.idleChunks, 0u) << "silent inputs and no capture: nothing to move";
    EXPECT_EQ(rig.clock.pending(), 0u);

    SetInput(rig.board, 0, "tone:1000");
    rig.clock.advanceBy(2 * cvclock::kMillisecond);  // 96 frames
    EXPECT_GT(rig.board.State().audio.idleChunks, 0u);
    EXPECT_EQ(PeekLevel(rig.board, kLevelInputs), 0x8000u) << "the input's level word goes on";
    EXPECT_EQ(PeekLevel(rig.board, rightOfOutput2), 0u) << "no entry sends the input anywhere yet";

    // An entry written while the clock runs is heard from the next chunk on.
    WriteEntry(rig.board, 40, 8192, Route(kKindInput, 0, OutputByte(5)));
    rig.clock.advanceBy(2 * cvclock::kMillisecond);
    EXPECT_EQ(PeekLevel(rig.board, rightOfOutput2), 0x8000u);
    const auto heard = [&rig] {
        bool left = false;
        bool right = false;
        for (const StereoFrame& frame : rig.board.LastOutput(2)) {
            left = left || frame.left != 0;
            right = right || frame.right != 0;
        }
        return std::pair{left, right};
    };
    EXPECT_EQ(heard(), std::pair(false, true));

    // The engine with the run bit clear plays nothing, and the input is still heard.
    rig.board.Write32(reg::kControl, control::kDmaEnable);
    rig.clock.advanceBy(kStartInterruptDelay);
    rig.RunHalves(3);
    const AudioState audio = rig.board.State().audio;
    EXPECT_EQ(audio.halves, 3u);
    EXPECT_EQ(audio.silentHalves, 3u);
    EXPECT_EQ(heard(), std::pair(false, true));

    rig.board.Write32(reg::kControl, 0);
    SetInput(rig.board, 0, "silence");
    const std::uint64_t chunks = rig.board.State().audio.idleChunks;
    rig.clock.advanceBy(2 * cvclock::kMillisecond);
    EXPECT_EQ(rig.board.State().audio.idleChunks, chunks) << "nothing sounds any more";
    EXPECT_EQ(rig.clock.pending(), 0u);
}

}  // namespace
}  // namespace cvboard
