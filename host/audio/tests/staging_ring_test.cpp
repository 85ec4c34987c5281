// A client ring longer than the pin's own buffer, as the driver's pins have a fixed one: the stack moves the
// samples between the two in virtual time. Played samples arrive in order through a ring ten pin buffers long,
// a client that falls behind is heard as silence (never as stale samples), recorded samples arrive in order, and
// the client hears positions once per period of its own.
#include "host/audio/tests/audio_stack_fixture.h"

#include <cerrno>
#include <numeric>

namespace cvaudio {
namespace {

constexpr PcmFormat kStereo16{2, 16, 48000};
// The pin: 10 ms in periods of 2.5 ms. The client: 100 ms in periods of 5 ms (a whole number of nanoseconds).
constexpr std::uint32_t kPinFrames = 480, kPinPeriod = 120;
constexpr BufferRequest kClientBuffer{4800, 240};
constexpr cvclock::Nanos kClientPeriodNanos = 5'000'000;

class StagingRingTest : public AudioStackFixture {
protected:
    void SetUp() override {
        AudioStackFixture::SetUp();
        backend_->FixBuffer(kPinFrames, kPinPeriod);
    }
    // One client period of the machine's time, then the position it brings.
    void NextClientPeriod(AudioClient& client) {
        const std::uint64_t expected = client.Frames() + client.PeriodFrames();
        clock_.advanceBy(kClientPeriodNanos);
        WaitFrames(client, expected);
        ASSERT_EQ(client.Frames(), expected) << "a position between the client's periods";
    }
};

TEST_F(StagingRingTest, TheClientGetsTheRingItAskedForNotThePins) {
    auto client = Opened("Corvel MK 1-2", Direction::Playback, kStereo16, kClientBuffer);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->BufferFrames(), kClientBuffer.frames);
    EXPECT_EQ(client->PeriodFrames(), kClientBuffer.periodFrames);
    EXPECT_EQ(client->Buffer().size(), std::size_t{kClientBuffer.frames} * kStereo16.FrameBytes());
    EXPECT_NE(log_.find("in front of the pin's " + std::to_string(kPinFrames * kStereo16.FrameBytes())),
              std::string::npos)
        << log_;
}

TEST_F(StagingRingTest, PlaybackThroughALongerRingArrivesInOrder) {
    auto client = Opened("Corvel MK 1-2", Direction::Playback, kStereo16, kClientBuffer);
    ASSERT_TRUE(client);
    const std::uint32_t frameBytes = kStereo16.FrameBytes();
    std::vector<std::uint8_t> sound(3 * kClientBuffer.frames * frameBytes);
    std::iota(sound.begin(), sound.end(), std::uint8_t{7});
    const std::uint64_t total = sound.size() / frameBytes;
    std::uint64_t written = 0;
    ClientError error;
    auto fill = [&] {
        const std::uint64_t room = std::min(total - written, client->Frames() + client->BufferFrames() - written);
        client->CopyIn(written, sound.data() + written * frameBytes, static_cast<std::uint32_t>(room));
        written += room;
        ASSERT_TRUE(client->Commit(written, error)) << error.message;
    };
    fill();
    ASSERT_TRUE(client->Start(error)) << error.message;
    while (client->Frames() < total) {
        ASSERT_FALSE(client->Xrun(Direction::Playback, written));
        NextClientPeriod(*client);
        fill();
    }
    const std::vector<std::uint8_t> played = backend_->Played(0, "Corvel MK 1-2");
    ASSERT_EQ(played.size(), sound.size());
    EXPECT_EQ(played, sound);
}

// The client writes a little and then nothing: the pin plays those frames, then silence, not what its buffer
// held a lap before.
TEST_F(StagingRingTest, FramesNotCommittedPlayAsSilence) {
    auto client = Opened("Corvel MK 1-2", Direction::Playback, kStereo16, kClientBuffer);
    ASSERT_TRUE(client);
    const std::uint32_t frameBytes = kStereo16.FrameBytes();
    std::vector<std::uint8_t> sound(300 * frameBytes, 0x5A);
    client->CopyIn(0, sound.data(), 300);
    // Written into the ring but not committed: never played.
    client->CopyIn(300, sound.data(), 200);
    ClientError error;
    ASSERT_TRUE(client->Commit(300, error)) << error.message;
    ASSERT_TRUE(client->Start(error)) << error.message;
    for (int period = 0; period < 8; ++period) NextClientPeriod(*client);  // four pin buffers
    const std::vector<std::uint8_t> played = backend_->Played(0, "Corvel MK 1-2");
    ASSERT_EQ(played.size(), 8u * kClientBuffer.periodFrames * frameBytes);
    EXPECT_EQ(std::vector<std::uint8_t>(played.begin(), played.begin() + sound.size()), sound);
    EXPECT_EQ(std::count(played.begin() + static_cast<std::ptrdiff_t>(sound.size()), played.end(), 0),
              static_cast<std::ptrdiff_t>(played.size() - sound.size()));
    EXPECT_TRUE(client->Xrun(Direction::Playback, 300));
}

TEST_F(StagingRingTest, CaptureThroughALongerRingArrivesInOrder) {
    const PcmFormat format{3, 24, 48000};  // frames that do not divide the pattern's modulus
    auto client = Opened("Corvel MK 1-2", Direction::Capture, format, kClientBuffer);
    ASSERT_TRUE(client);
    ClientError error;
    ASSERT_TRUE(client->Start(error)) << error.message;
    std::vector<std::uint8_t> recorded;
    std::uint64_t read = 0;
    // Reads every third period only: the ring, not the pin's buffer, holds what waits.
    for (int period = 1; period <= 30; ++period) {
        NextClientPeriod(*client);
        ASSERT_FALSE(client->Xrun(Direction::Capture, read));
        if (period % 3 != 0) continue;
        const auto frames = static_cast<std::uint32_t>(client->Frames() - read);
        std::vector<std::uint8_t> chunk(std::size_t{frames} * format.FrameBytes());
        client->CopyOut(read, chunk.data(), frames);
        recorded.insert(recorded.end(), chunk.begin(), chunk.end());
        read += frames;
    }
    ASSERT_EQ(read, 30u * kClientBuffer.periodFrames);
    for (std::size_t k = 0; k < recorded.size(); ++k) {
        ASSERT_EQ(recorded[k], k % kCapturePatternModulus) << "byte " << k;
    }
}

// A commit the stack cannot take is refused with why; the stream goes on with what was committed before.
TEST_F(StagingRingTest, CommitsThatBreakTheRingsRulesAreRefused) {
    const struct {
        const char* what;
        std::uint64_t frames;
        const char* message;
    } cases[] = {
        {"back", 100, "a commit of 100 frames after one of 240"},
        {"beyond the ring", 4801, "a commit of 4801 frames is more than the buffer's 4800 beyond the position 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = Opened("Corvel MK 1-2", Direction::Playback, kStereo16, kClientBuffer);
        ASSERT_TRUE(client);
        ClientError error;
        ASSERT_TRUE(client->Commit(240, error)) << error.message;
        ASSERT_TRUE(client->Commit(c.frames, error)) << error.message;  // sent; the refusal comes back
        EXPECT_FALSE(client->Start(error));
        EXPECT_EQ(error.code, -EINVAL);
        EXPECT_EQ(error.message, c.message);
    }
    auto capture = Opened("Corvel MK 1-2", Direction::Capture, kStereo16, kClientBuffer);
    ASSERT_TRUE(capture);
    ClientError error;
    ASSERT_TRUE(capture->Commit(10, error));
    EXPECT_FALSE(capture->Start(error));
    EXPECT_EQ(error.message, "a capture commit of 10 frames is beyond the position 0: those frames are not recorded yet");
}

}  // namespace
}  // namespace cvaudio
