/*
 * Tests the board's output capture end to end through an audio test rig. Each test starts a
 * capture on a running board and drives its ring forward half by half, where a half is 16 frames.
 * It then reads the capture's status and the WAV header that libsndfile finds. The three tests
 * cover a normal capture, requests refused before any file exists, and captures ended early with
 * what they had already written.
 */
#include "board/audio_test_rig.h"
#include "os/registry/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>

namespace cvboard {
namespace {

// Reads only the header: on an open failure the test records it and gets a zeroed SF_INFO, so
// every later format or frame check fails too.
SF_INFO InfoOf(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    if (file != nullptr) sf_close(file);
    return info;
}

TEST(OutputCapture, WritesA24BitStereoWavOfExactlyTheFramesAskedAtTheRunningRate) {
    struct Case {
        std::uint32_t rate;
        double seconds;
        std::uint64_t frames;
    };
    const Case cases[] = {
        {48000, 0.01, 480},      // 30 halves of 16 frames
        {44100, 0.0101, 445},    // 445.41 rounds down, and ends inside a half
        {96000, 1 / 96000.0, 1}, // one frame
    };
    // Each case gets its own directory and rig, so no file or board state carries from one rate to
    // the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        cvtest::TempDir dir;
        testing::AudioRig rig(2, c.rate);
        std::string error;
        ASSERT_TRUE(rig.board.SetInputSource(0, *InputSourceSpec::Parse("tone:1000").source, error));
        rig.Start(0, 0);
        auto capture = rig.board.StartCapture(5, dir / "capture.wav", c.seconds, error);
        ASSERT_NE(capture, nullptr) << error;
        EXPECT_EQ(capture->Status().wanted, c.frames);
        // Three halves beyond the whole halves let a capture finish even when it ends inside a
        // half. At 44100 Hz, 445 / 16 = 27, so 30 halves run 480 frames; a one-frame capture gets
        // 3 halves.
        rig.RunHalves(c.frames / 16 + 3);
        const CaptureStatus status = capture->Wait();
        EXPECT_EQ(status.state, CaptureStatus::State::Done) << status.error;
        EXPECT_EQ(status.taken, c.frames);
        EXPECT_EQ(status.written, c.frames);
        const SF_INFO info = InfoOf(dir / "capture.wav");
        EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.samplerate, static_cast<int>(c.rate));
        EXPECT_EQ(info.frames, static_cast<sf_count_t>(c.frames));
    }
}

// Out-of-range outputs, durations under one frame (zero, negative, 1e-9 s, NaN), durations over
// 3600 s and an uncreatable path must each return null with an error naming the cause.
TEST(OutputCapture, RefusesBadRequestsWithoutCreatingAFile) {
    cvtest::TempDir dir;
    testing::AudioRig rig(2);
    struct Case {
        int output;
        double seconds;
        std::filesystem::path path;
        const char* says;
    };
    const Case cases[] = {
        {8, 1, dir / "a.wav", "output 8"},
        {-1, 1, dir / "a.wav", "output -1"},
        {0, 0, dir / "a.wav", "one frame"},
        {0, -1, dir / "a.wav", "one frame"},
        {0, 1e-9, dir / "a.wav", "one frame"},
        {0, 3600.5, dir / "a.wav", "3600"},
        {0, std::nan(""), dir / "a.wav", "one frame"},
        {0, 1, dir / "missing/a.wav", "cannot create"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(rig.board.StartCapture(c.output, c.path, c.seconds, error), nullptr) << c.says;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    // No refused request may leave the file behind, not even one that got past the output and
    // duration checks.
    EXPECT_FALSE(std::filesystem::exists(dir / "a.wav"));
}

// leftBehind outlives its rig through its shared_ptr; the board goes away at the closing brace,
// and the capture must then end as Failed.
TEST(OutputCapture, EndsAsFailedWithWhatItHasWhenItsBoardGoesOrItIsAbandoned) {
    cvtest::TempDir dir;
    std::shared_ptr<OutputCapture> leftBehind;
    std::shared_ptr<OutputCapture> abandoned;
    {
        testing::AudioRig rig(2);
        rig.Start(0, 0);
        std::string error;
        leftBehind = rig.board.StartCapture(0, dir / "left.wav", 1.0, error);
        abandoned = rig.board.StartCapture(1, dir / "abandoned.wav", 1.0, error);
        ASSERT_NE(leftBehind, nullptr) << error;
        ASSERT_NE(abandoned, nullptr) << error;
        rig.RunHalves(2);
        // Abandoned after 2 halves (32 frames): the later halves must add nothing to its file.
        abandoned->Abandon("cancelled by its user");
        rig.RunHalves(2);
    }
    const CaptureStatus gone = leftBehind->Wait();
    EXPECT_EQ(gone.state, CaptureStatus::State::Failed);
    EXPECT_NE(gone.error.find("board left"), std::string::npos) << gone.error;
    // Four halves of 16 frames ran before the board left.
    EXPECT_EQ(gone.written, 64u);
    EXPECT_EQ(InfoOf(dir / "left.wav").frames, 64);

    const CaptureStatus cancelled = abandoned->Wait();
    EXPECT_EQ(cancelled.state, CaptureStatus::State::Failed);
    EXPECT_EQ(cancelled.error, "cancelled by its user");
    EXPECT_EQ(cancelled.written, 32u);
}

}  // namespace
}  // namespace cvboard
