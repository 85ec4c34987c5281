// The audio stack through its socket and the client library, in virtual time: devices, format negotiation,
// samples in order both ways, pause, xruns, a busy device, and a client that goes away.
#include "host/audio/tests/audio_stack_fixture.h"

#include <gmock/gmock.h>

#include <cerrno>
#include <numeric>

namespace cvaudio {
namespace {

// Two channels of 16-bit samples at 48000 Hz, the order the messages in these tests print a format
// in ("2 ch 16 bit 48000 Hz").
constexpr PcmFormat kStereo16{2, 16, 48000};

// Asks the stack for its device list over the client library and expects it to equal the simulated
// card's devices. On failure the client's error text is printed.
TEST_F(AudioStackFixture, ListsEveryDeviceOfTheBackendWithItsRanges) {
    auto client = Connect();
    ClientError error;
    const auto devices = client->Devices(error);
    ASSERT_TRUE(devices) << error.message;
    EXPECT_EQ(*devices, SimulatedCardDevices());
}

TEST_F(AudioStackFixture, PlaybackArrivesInThePinInOrder) {
    auto client = Opened("Corvel MK 1-2", Direction::Playback, kStereo16);
    ASSERT_TRUE(client);
    // Three buffers' worth of a counting pattern, written as the position frees room.
    const std::uint32_t frameBytes = kStereo16.FrameBytes();
    // The pattern is uint8_t, so iota counts 7, 8, … 255, 0, 1, … and wraps every 256 bytes. This
    // makes any lost, repeated or reordered chunk show up in the byte comparison at the end.
    std::vector<std::uint8_t> sound(3 * client->BufferFrames() * frameBytes);
    std::iota(sound.begin(), sound.end(), std::uint8_t{7});
    const std::uint64_t total = sound.size() / frameBytes;
    std::uint64_t written = 0;
    auto fill = [&] {
        // A client may write up to one buffer ahead of the position. With a 4096-frame buffer, a
        // position of 1024 and 4096 frames written, room is min(12288 − 4096, 1024 + 4096 − 4096)
        // = 1024. Near the end, total − written caps it instead.
        const std::uint64_t room = std::min(total - written, client->Frames() + client->BufferFrames() - written);
        client->CopyIn(written, sound.data() + written * frameBytes, static_cast<std::uint32_t>(room));
        written += room;
    };
    // Before Start the position is 0, so this first fill writes one whole buffer.
    fill();
    ClientError error;
    ASSERT_TRUE(client->Start(error)) << error.message;
    while (client->Frames() < total) {
        // The written count is checked against the position before each period, so the test fails
        // at the first period that would underrun rather than only by a wrong byte at the end.
        ASSERT_FALSE(client->Xrun(Direction::Playback, written));
        NextPeriod(*client);
        fill();
    }
    const std::vector<std::uint8_t> played = backend_->Played(0, "Corvel MK 1-2");
    // Equal sizes also show that nothing beyond the written frames reached card 0's pin.
    ASSERT_EQ(played.size(), sound.size());
    EXPECT_EQ(played, sound);
}

TEST_F(AudioStackFixture, CaptureReadsWhatThePinRecordedInOrder) {
    const PcmFormat format{3, 24, 44100};  // frames that do not divide the pattern's modulus
    // A buffer of 2048 frames in periods of 256, so the 20 periods below wrap the buffer more than
    // twice.
    auto client = Opened("Corvel MK 1-2", Direction::Capture, format, {2048, 256});
    ASSERT_TRUE(client);
    ClientError error;
    ASSERT_TRUE(client->Start(error)) << error.message;
    std::vector<std::uint8_t> recorded;
    std::uint64_t read = 0;
    for (int period = 0; period < 20; ++period) {
        NextPeriod(*client);
        ASSERT_FALSE(client->Xrun(Direction::Capture, read));
        // Everything between what was read and the new position is taken each period. This is one
        // period's worth as long as no period is skipped.
        const auto frames = static_cast<std::uint32_t>(client->Frames() - read);
        std::vector<std::uint8_t> chunk(std::size_t{frames} * format.FrameBytes());
        client->CopyOut(read, chunk.data(), frames);
        recorded.insert(recorded.end(), chunk.begin(), chunk.end());
        read += frames;
    }
    // Twenty periods of 256 frames each: 5120 frames.
    ASSERT_EQ(read, 20u * 256);
    for (std::size_t k = 0; k < recorded.size(); ++k) {
        // The byte pattern must run on unbroken across chunks and across the buffer's wraps.
        ASSERT_EQ(recorded[k], k % kCapturePatternModulus) << "byte " << k;
    }
}

TEST_F(AudioStackFixture, PauseHoldsThePositionAndRunGoesOnFromIt) {
    auto client = Opened("Corvel MK 1-2", Direction::Capture, kStereo16);
    ASSERT_TRUE(client);
    ClientError error;
    ASSERT_TRUE(client->Start(error)) << error.message;
    // Two periods at 1024 frames each bring the position to 2048, the value checked after the
    // pause.
    NextPeriod(*client);
    NextPeriod(*client);
    ASSERT_TRUE(client->Pause(error)) << error.message;
    // The pause takes effect on the stack's side, so the test waits until the client sees the
    // Pause state.
    WaitUntil(*client, [&] { return client->State() == PinState::Pause; });
    // A whole virtual second passes; a paused pin must not move its position in that time.
    clock_.advanceBy(cvclock::kSecond);
    ASSERT_TRUE(client->Pump(error)) << error.message;
    EXPECT_EQ(client->Frames(), 2048u);
    // No timer may be pending while the pin is paused.
    EXPECT_FALSE(clock_.nextDue()) << "a paused pin notifies";

    // Running again goes on from 2048: one more period gives 3072.
    ASSERT_TRUE(client->Start(error)) << error.message;
    NextPeriod(*client);
    EXPECT_EQ(client->Frames(), 3072u);
    ASSERT_TRUE(client->Stop(error)) << error.message;
    WaitUntil(*client, [&] { return client->State() == PinState::Stop; });
    EXPECT_EQ(client->Frames(), 0u) << "stop resets the position";
}

TEST_F(AudioStackFixture, PeriodsThatPassAllAtOnceAreCountedInFull) {
    // Three whole buffers pass before the session can read the offset, which is then where it started.
    auto client = Opened("Corvel MK 1-2", Direction::Capture, kStereo16);
    ASSERT_TRUE(client);
    ClientError error;
    ASSERT_TRUE(client->Start(error)) << error.message;
    // Three buffers of 4096 frames at 48000 Hz (12288 frames, 0.256 s) plus one tick, all in a
    // single step.
    clock_.advanceBy(3 * 4096 * cvclock::kSecond / 48000 + 1);
    WaitFrames(*client, 3 * 4096);
    EXPECT_EQ(client->Frames(), 3u * 4096);
    // Nothing was read, so a reader still at 0 has been overrun.
    EXPECT_TRUE(client->Xrun(Direction::Capture, 0));
}

TEST_F(AudioStackFixture, PositionsShowAnUnderrunAndStopRecoversFromIt) {
    auto client = Opened("Corvel MK 1-2", Direction::Playback, kStereo16);
    ASSERT_TRUE(client);
    // Exactly one buffer is treated as written and nothing more follows.
    const std::uint64_t written = client->BufferFrames();  // one buffer, then nothing more
    ClientError error;
    ASSERT_TRUE(client->Start(error)) << error.message;
    // Four periods of 1024 use up the 4096 written frames exactly, so there is no underrun yet.
    for (int period = 0; period < 4; ++period) {
        NextPeriod(*client);
        EXPECT_FALSE(client->Xrun(Direction::Playback, written)) << "period " << period;
    }
    // The fifth period takes the position to 5120, beyond the 4096 written.
    NextPeriod(*client);
    EXPECT_TRUE(client->Xrun(Direction::Playback, written));

    ASSERT_TRUE(client->Stop(error)) << error.message;
    WaitUntil(*client, [&] { return client->State() == PinState::Stop; });
    // Stop put the position back to 0. After one period it is 1024, within what was written, so
    // the underrun is gone.
    ASSERT_TRUE(client->Start(error)) << error.message;
    NextPeriod(*client);
    EXPECT_EQ(client->Frames(), 1024u);
    EXPECT_FALSE(client->Xrun(Direction::Playback, written));
}

TEST_F(AudioStackFixture, ASecondClientOfABusyDeviceIsToldWhoHasIt) {
    auto first = Opened("Corvel MK 1-2", Direction::Playback, kStereo16);
    ASSERT_TRUE(first);
    auto second = Connect();
    ClientError error;
    // The first client still holds this device, so the second client's claim is refused with
    // -EBUSY.
    EXPECT_FALSE(second->Claim({0, Direction::Playback, "Corvel MK 1-2"}, error));
    EXPECT_EQ(error.code, -EBUSY);
    EXPECT_EQ(error.message, "Corvel MK 1-2 of card 0 (playback) is in use by another client");
    // The other direction of the same filter is a device of its own.
    EXPECT_TRUE(second->Claim({0, Direction::Capture, "Corvel MK 1-2"}, error)) << error.message;
}

TEST_F(AudioStackFixture, AClientThatGoesAwayMidStreamLeavesNoPinAndFreesItsDevice) {
    auto client = Opened("Corvel MK 3-4", Direction::Playback, kStereo16);
    ASSERT_TRUE(client);
    ClientError error;
    ASSERT_TRUE(client->Start(error)) << error.message;
    NextPeriod(*client);
    ASSERT_EQ(backend_->OpenPins(), 1u);
    // Dropping the client closes its connection while its pin is still running.
    client.reset();
    ASSERT_TRUE(stack_->WaitUntilNoClients(kWaitLimit));
    EXPECT_EQ(backend_->OpenPins(), 0u);
    EXPECT_EQ(stack_->OpenPins(), 0u);
    EXPECT_THAT(log_, ::testing::HasSubstr("audio stream 1: its client went away; stopped"));
    // Once the pin is closed, no timer of it may be left.
    EXPECT_FALSE(clock_.nextDue()) << "the closed pin still notifies";
    // The device is free again for a new client.
    EXPECT_TRUE(Opened("Corvel MK 3-4", Direction::Playback, kStereo16));
}

// A client that stops its pin before it goes has ended its stream: nothing to report.
TEST_F(AudioStackFixture, AClientThatStopsBeforeItGoesIsNotReportedGone) {
    auto client = Opened("Corvel MK 3-4", Direction::Playback, kStereo16);
    ASSERT_TRUE(client);
    ClientError error;
    ASSERT_TRUE(client->Start(error)) << error.message;
    NextPeriod(*client);
    // Stopping before leaving ends the stream, so the log must not report the client as gone.
    ASSERT_TRUE(client->Stop(error)) << error.message;
    client.reset();
    ASSERT_TRUE(stack_->WaitUntilNoClients(kWaitLimit));
    EXPECT_EQ(backend_->OpenPins(), 0u);
    EXPECT_THAT(log_, ::testing::Not(::testing::HasSubstr("went away")));
}

// A card that goes under its pins: a running pin's client hears why without another period ending (the clock
// is not moved), a stopped pin's client when it next sets a state; both pins are closed.
TEST_F(AudioStackFixture, ARemovedCardEndsItsPinsAndTellsTheirClients) {
    auto running = Opened("Corvel MK 1-2", Direction::Playback, kStereo16);
    auto stopped = Opened("Corvel MK 3-4", Direction::Capture, kStereo16);
    ASSERT_TRUE(running && stopped);
    ClientError error;
    ASSERT_TRUE(running->Start(error)) << error.message;
    NextPeriod(*running);
    // Card 0 carries both pins. The clock does not move after this.
    backend_->RemoveCard(0);
    // The running client is told of the removal while it waits for a position.
    EXPECT_FALSE(running->WaitPosition(kWaitLimit, error));
    EXPECT_EQ(error.code, -ENODEV);
    EXPECT_EQ(error.message, "card 0 was removed");
    ClientError later;
    // The stopped client learns of the removal only on its next state request.
    EXPECT_FALSE(stopped->Start(later));
    EXPECT_EQ(later.code, -ENODEV);
    EXPECT_EQ(later.message, "card 0 was removed");
    EXPECT_EQ(backend_->OpenPins(), 0u);
    EXPECT_EQ(stack_->OpenPins(), 0u);
}

// One refusal case: a label for the trace, the device asked for, the format, and the error code
// and text expected.
struct RefusedOpen {
    const char* what;
    DeviceKey device;
    PcmFormat format;
    int code;
    const char* message;
};

TEST_F(AudioStackFixture, RefusedDevicesAndFormatsSayWhy) {
    const RefusedOpen cases[] = {
        {"no such pair", {0, Direction::Playback, "Corvel MK 9-10"}, kStereo16, -ENODEV,
         "the machine has no Corvel MK 9-10 of card 0 (playback); card 0's playback devices are Corvel MK 1-2, "
         "Corvel MK 3-4"},
        {"no such card", {3, Direction::Capture, "Corvel MK 1-2"}, kStereo16, -ENODEV,
         "the machine has no Corvel MK 1-2 of card 3 (capture); card 3 has no capture device"},
        {"rate outside the window", {0, Direction::Playback, "Corvel MK 3-4"}, {2, 16, 192000}, -EINVAL,
         "Corvel MK 3-4 of card 0 (playback) takes no stream of 2 ch 16 bit 192000 Hz; it takes 1-2 ch 16-24 bit "
         "32000-96000 Hz"},
        {"too many channels", {0, Direction::Capture, "Corvel MK 3-4"}, {4, 16, 48000}, -EINVAL,
         "Corvel MK 3-4 of card 0 (capture) takes no stream of 4 ch 16 bit 48000 Hz; it takes 1-2 ch 16-24 bit "
         "32000-96000 Hz"},
    };
    for (const RefusedOpen& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = Connect();
        ClientError error;
        // The expected error comes from whichever step refuses: the claim, or, once that passes,
        // the open with the case's format.
        const bool claimed = client->Claim(c.device, error);
        if (claimed) {
            EXPECT_FALSE(client->Open(c.format, {4096, 1024}, error));
        }
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.message, c.message);
    }
}

TEST_F(AudioStackFixture, RequestsOutOfOrderAndAFilterThatRefusesAreErrors) {
    auto client = Connect();
    ClientError error;
    // Opening before any device is claimed is out of order: -EBADFD.
    EXPECT_FALSE(client->Open(kStereo16, {4096, 1024}, error));
    EXPECT_EQ(error.code, -EBADFD);
    ASSERT_TRUE(client->Claim({0, Direction::Playback, "Corvel MK 1-2"}, error)) << error.message;
    // A connection that holds a claim cannot claim a second device: -EISCONN.
    EXPECT_FALSE(client->Claim({0, Direction::Capture, "Corvel MK 1-2"}, error));
    EXPECT_EQ(error.code, -EISCONN);
    // Start before the pin is open is also out of order.
    EXPECT_FALSE(client->Start(error));
    EXPECT_EQ(error.code, -EBADFD);

    // Only the next backend open fails. The claim survives it, so the second Open on the same
    // connection succeeds.
    backend_->FailNextOpen("no DMA channel");
    EXPECT_FALSE(client->Open(kStereo16, {4096, 1024}, error));
    EXPECT_EQ(error.code, -EIO);
    EXPECT_EQ(error.message, "Corvel MK 1-2 of card 0 cannot open: no DMA channel");
    EXPECT_TRUE(client->Open(kStereo16, {4096, 1024}, error)) << error.message;
}

}  // namespace
}  // namespace cvaudio
