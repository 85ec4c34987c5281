// The xruns the stack counts per pin, in virtual time, behind the stack's ring (the driver's pins have a buffer of
// their own length): a playback client whose frames come a period late is one xrun on its pin and none on another
// (and the gap comes out as silence), a capture client that stops reading for longer than its ring is one xrun
// however long it stays behind, and the blocks the machine misses on a pin's pair reach its client and the
// device's statistics, which only a reset clears.
#include "host/audio/tests/audio_stack_fixture.h"

#include <algorithm>

namespace cvaudio {
namespace {

constexpr PcmFormat kStereo16{2, 16, 48000};
// The pin: 10 ms in periods of 2.5 ms. The client: 100 ms in periods of 5 ms.
constexpr std::uint32_t kPinFrames = 480, kPinPeriod = 120;
constexpr BufferRequest kClientBuffer{4800, 240};
constexpr cvclock::Nanos kClientPeriodNanos = 5'000'000;

// Byte k of a playback stream: never 0, so silence shows where the stream did not play.
std::uint8_t StreamByte(std::uint64_t k) { return static_cast<std::uint8_t>(1 + k % 250); }

class PinXrunsTest : public AudioStackFixture {
protected:
    void SetUp() override {
        AudioStackFixture::SetUp();
        backend_->FixBuffer(kPinFrames, kPinPeriod);
    }
    // One client period of the machine's time, then the positions it brings each client.
    void NextClientPeriod(std::initializer_list<AudioClient*> clients) {
        clock_.advanceBy(kClientPeriodNanos);
        for (AudioClient* client : clients) {
            const std::uint64_t expected = client->Frames() + client->PeriodFrames();
            WaitFrames(*client, expected);
            ASSERT_EQ(client->Frames(), expected);
        }
    }
    // Writes the stream's frames up to `to` and commits them, before the machine's time goes on: a request's answer
    // says the stack has taken what came before it (the session answers in order).
    static void WriteUpTo(AudioClient& client, std::uint64_t& written, std::uint64_t to) {
        const std::uint32_t frameBytes = kStereo16.FrameBytes();
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(to - written) * frameBytes);
        for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = StreamByte(written * frameBytes + b);
        client.CopyIn(written, bytes.data(), static_cast<std::uint32_t>(to - written));
        written = to;
        ClientError error;
        ASSERT_TRUE(client.Commit(written, error)) << error.message;
        ASSERT_TRUE(client.Devices(error)) << error.message;
    }
    const PinCounts* CountsOf(const std::vector<PinCounts>& counts, Direction direction, const std::string& name) {
        const auto found = std::find_if(counts.begin(), counts.end(), [&](const PinCounts& c) {
            return c.device == DeviceKey{0, direction, name};
        });
        return found == counts.end() ? nullptr : &*found;
    }
};

TEST_F(PinXrunsTest, APlaybackPeriodCommittedLateIsOneXrunOnItsPinAndAGapOfSilence) {
    auto late = Opened("Corvel MK 1-2", Direction::Playback, kStereo16, kClientBuffer);
    auto steady = Opened("Corvel MK 3-4", Direction::Playback, kStereo16, kClientBuffer);
    ASSERT_TRUE(late && steady);
    const std::uint32_t period = kClientBuffer.periodFrames;
    // Each client keeps one period committed ahead of its pin.
    std::uint64_t lateWritten = 0, steadyWritten = 0;
    WriteUpTo(*late, lateWritten, period);
    WriteUpTo(*steady, steadyWritten, period);
    ClientError error;
    ASSERT_TRUE(late->Start(error) && steady->Start(error)) << error.message;
    for (int k = 1; k <= 12; ++k) {
        NextClientPeriod({late.get(), steady.get()});
        // The frames for the fifth period are written a period late: the pin has played past them by then.
        if (k != 4) WriteUpTo(*late, lateWritten, late->Frames() + period);
        WriteUpTo(*steady, steadyWritten, steady->Frames() + period);
        ASSERT_TRUE(late->Pump(error) && steady->Pump(error)) << error.message;
    }
    EXPECT_EQ(late->ClientXruns(), 1u);
    EXPECT_EQ(late->Xruns(), 1u);
    EXPECT_EQ(steady->Xruns(), 0u) << "the other pin's client kept up";

    // What came out: the stream up to the late period, one period of silence, then the stream again.
    const std::vector<std::uint8_t> played = backend_->Played(0, "Corvel MK 1-2");
    const std::size_t frameBytes = kStereo16.FrameBytes();
    ASSERT_EQ(played.size(), 12u * period * frameBytes);
    const std::size_t gapFrom = 4u * period * frameBytes, gapTo = 5u * period * frameBytes;
    for (std::size_t b = 0; b < played.size(); ++b) {
        const bool gap = b >= gapFrom && b < gapTo;
        ASSERT_EQ(played[b], gap ? 0 : StreamByte(b)) << "byte " << b << (gap ? " in the gap" : "");
    }
    const std::vector<std::uint8_t> steadyPlayed = backend_->Played(0, "Corvel MK 3-4");
    EXPECT_EQ(steadyPlayed.size(), played.size());
    EXPECT_EQ(std::count(steadyPlayed.begin(), steadyPlayed.end(), 0), 0) << "a gap on the pin that kept up";

    const std::vector<PinCounts> counts = stack_->Counts(false);
    ASSERT_NE(CountsOf(counts, Direction::Playback, "Corvel MK 1-2"), nullptr);
    EXPECT_EQ(CountsOf(counts, Direction::Playback, "Corvel MK 1-2")->clientXruns, 1u);
    ASSERT_NE(CountsOf(counts, Direction::Playback, "Corvel MK 3-4"), nullptr);
    EXPECT_EQ(CountsOf(counts, Direction::Playback, "Corvel MK 3-4")->clientXruns, 0u);

    // Closed, the pin that had an xrun says so in the machine's log; the other says nothing.
    late.reset();
    steady.reset();
    EXPECT_NE(log_.find("audio stream 1: 1 xrun (client 1, machine 0)\n"), std::string::npos) << log_;
    EXPECT_EQ(log_.find("audio stream 2: "), log_.find("audio stream 2: Corvel MK 3-4 of card 0 (playback) opened"))
        << log_;
}

TEST_F(PinXrunsTest, ACaptureClientThatStopsReadingLongerThanItsRingLosesOnceAndIsCountedOnce) {
    auto client = Opened("Corvel MK 1-2", Direction::Capture, kStereo16, kClientBuffer);
    ASSERT_TRUE(client);
    ClientError error;
    ASSERT_TRUE(client->Start(error)) << error.message;
    std::uint64_t read = 0;
    const auto readAll = [&] {
        read = client->Frames();
        ASSERT_TRUE(client->Commit(read, error)) << error.message;
        ASSERT_TRUE(client->Devices(error)) << error.message;  // taken before the time goes on
    };
    for (int k = 0; k < 5; ++k) {
        NextClientPeriod({client.get()});
        readAll();
    }
    // A ring's worth of periods and one more without reading: the pin records over the oldest unread period.
    const std::uint32_t ringPeriods = kClientBuffer.frames / kClientBuffer.periodFrames;
    for (std::uint32_t k = 0; k < ringPeriods; ++k) NextClientPeriod({client.get()});
    EXPECT_EQ(client->Xruns(), 0u) << "a full ring has lost nothing yet";
    NextClientPeriod({client.get()});
    EXPECT_EQ(client->ClientXruns(), 1u);
    // Reading on a period at a time, still behind: the same xrun.
    for (int k = 0; k < 5; ++k) {
        NextClientPeriod({client.get()});
        read += kClientBuffer.periodFrames;
        ASSERT_TRUE(client->Commit(read, error)) << error.message;
        ASSERT_TRUE(client->Devices(error)) << error.message;
    }
    // Caught up and reading in time again: nothing more is lost.
    for (int k = 0; k < 5; ++k) {
        NextClientPeriod({client.get()});
        readAll();
    }
    ASSERT_TRUE(client->Pump(error)) << error.message;
    EXPECT_EQ(client->ClientXruns(), 1u);
    EXPECT_EQ(client->MachineXruns(), 0u);

    // A read beyond what was recorded is refused.
    ASSERT_TRUE(client->Commit(client->Frames() + 1, error)) << error.message;
    EXPECT_FALSE(client->Pause(error));
    EXPECT_EQ(error.code, -EINVAL);
    EXPECT_EQ(error.message, "a capture commit of " + std::to_string(read + 1) + " frames is beyond the position " +
                                 std::to_string(read) + ": those frames are not recorded yet");
}

TEST_F(PinXrunsTest, TheMachinesMissedBlocksReachTheClientAndTheStatisticsUntilAReset) {
    // Blocks missed before the pin was opened are not its own.
    backend_->MissBlocks(0, Direction::Playback, "Corvel MK 1-2", 5);
    auto client = Opened("Corvel MK 1-2", Direction::Playback, kStereo16, kClientBuffer);
    auto other = Opened("Corvel MK 3-4", Direction::Playback, kStereo16, kClientBuffer);
    ASSERT_TRUE(client && other);
    std::uint64_t written = 0, otherWritten = 0;
    WriteUpTo(*client, written, kClientBuffer.frames);
    WriteUpTo(*other, otherWritten, kClientBuffer.frames);
    ClientError error;
    ASSERT_TRUE(client->Start(error) && other->Start(error)) << error.message;
    NextClientPeriod({client.get(), other.get()});
    EXPECT_EQ(client->Xruns(), 0u);
    backend_->MissBlocks(0, Direction::Playback, "Corvel MK 1-2", 3);
    NextClientPeriod({client.get(), other.get()});
    EXPECT_EQ(client->MachineXruns(), 3u);
    EXPECT_EQ(client->ClientXruns(), 0u);
    EXPECT_EQ(client->Xruns(), 3u);
    EXPECT_EQ(other->Xruns(), 0u);

    // The statistics survive being read; a reset clears them, not what the pin's client has heard.
    for (const bool reset : {false, false, true}) {
        const std::vector<PinCounts> counts = stack_->Counts(reset);
        const PinCounts* pin = CountsOf(counts, Direction::Playback, "Corvel MK 1-2");
        ASSERT_NE(pin, nullptr);
        EXPECT_EQ(pin->machineMissed, 3u);
        EXPECT_EQ(pin->clientXruns, 0u);
        EXPECT_TRUE(pin->open);
        EXPECT_GE(pin->wake.samples, 2u) << "the session took the pin's notifications, each one timed";
    }
    const std::vector<PinCounts> cleared = stack_->Counts(false);
    ASSERT_NE(CountsOf(cleared, Direction::Playback, "Corvel MK 1-2"), nullptr);
    EXPECT_EQ(CountsOf(cleared, Direction::Playback, "Corvel MK 1-2")->machineMissed, 0u);
    EXPECT_EQ(CountsOf(cleared, Direction::Playback, "Corvel MK 1-2")->wake.samples, 0u);
    backend_->MissBlocks(0, Direction::Playback, "Corvel MK 1-2", 1);
    NextClientPeriod({client.get(), other.get()});
    EXPECT_EQ(client->MachineXruns(), 4u) << "the pin's own count goes on";
    EXPECT_EQ(CountsOf(stack_->Counts(false), Direction::Playback, "Corvel MK 1-2")->machineMissed, 1u);

    // A closed pin's device stays in the statistics, closed, until the next reset.
    client.reset();
    ASSERT_EQ(stack_->OpenPins(), 1u) << "a client's end closes its pin";
    const std::vector<PinCounts> closed = stack_->Counts(true);
    ASSERT_NE(CountsOf(closed, Direction::Playback, "Corvel MK 1-2"), nullptr);
    EXPECT_FALSE(CountsOf(closed, Direction::Playback, "Corvel MK 1-2")->open);
    EXPECT_EQ(CountsOf(stack_->Counts(false), Direction::Playback, "Corvel MK 1-2"), nullptr);
}

}  // namespace
}  // namespace cvaudio
