// The world around the machine's boards, in one process on a virtual kernel with the fake driver: input
// sources by slot, captures that run to their end, fail, or are cancelled, found again by their id, and the
// board views that show them.
#include "host/machine.h"

#include "board/register_map.h"
#include "host/tests/fake_card_driver.h"
#include "os/prefix/prefix.h"
#include "os/registry/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sndfile.h>

namespace cvhost {
namespace {

class MachineWorldTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakecard::Reset();
        std::string error;
        prefix = cvprefix::Prefix::open(dir / "prefix", error);
        ASSERT_TRUE(prefix) << error;
        MachineOptions options;
        options.virtualTime = true;
        options.registry = &prefix->registry();
        options.driverEntry = fakecard::DriverEntry;
        machine = std::make_unique<Machine>(options);
        ASSERT_EQ(machine->Load(), STATUS_SUCCESS);
        ASSERT_TRUE(machine->Plug(*cvboard::BoardDescription::Parse("4444:09").description).ok);
        machine->Kernel().advanceBy(cvboard::kDmaSpinUpDelay + cvboard::kStartInterruptDelay);
    }

    void TearDown() override {
        if (machine && !machine->Stopped()) machine->Stop();
        machine.reset();
    }

    // The fake driver starts its engine without a ring; restart it with one of 32 frames, as a driver would.
    void RunEngineWithARing() {
        cvboard::Board* board = machine->BoardIn(0);
        board->Write32(cvboard::reg::kControl, 0);
        board->Write32(cvboard::reg::kDmaBlockSize, 2);
        board->Write32(cvboard::reg::kControl, cvboard::control::kDmaEnable | cvboard::control::kRun);
        machine->Kernel().advanceBy(cvboard::kStartInterruptDelay);
    }

    // The writer thread closes the file after the last frame: the status is final once it says so.
    cvboard::CaptureStatus WaitForEnd(std::uint64_t id) {
        std::string error;
        std::optional<cvboard::CaptureStatus> status;
        do {
            status = machine->CaptureStatusOf(0, id, error);
        } while (status && status->state == cvboard::CaptureStatus::State::Running);
        EXPECT_TRUE(status) << error;
        return status.value_or(cvboard::CaptureStatus{});
    }

    cvtest::TempDir dir;
    std::unique_ptr<cvprefix::Prefix> prefix;
    std::unique_ptr<Machine> machine;
};

TEST_F(MachineWorldTest, AnInputSourceIsSetOnTheBoardOfItsSlot) {
    const WorldResult set = machine->SetInput(0, 3, *cvboard::InputSourceSpec::Parse("cable:5").source);
    EXPECT_TRUE(set.ok) << set.message;
    EXPECT_EQ(set.message, "slot 0 input pair 3: cable:5");
    EXPECT_EQ(machine->BoardIn(0)->InputSource(3).ToString(), "cable:5");

    const WorldResult empty = machine->SetInput(1, 3, {});
    EXPECT_FALSE(empty.ok);
    EXPECT_FALSE(empty.invalid);
    EXPECT_EQ(empty.message, "slot 1 holds no board");

    // A file's frames and rate are told, and that the card plays them at its own rate.
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    const std::string path = (dir / "a.wav").string();
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    const short samples[3] = {1, 2, 3};
    sf_write_short(file, samples, 3);
    sf_close(file);
    const WorldResult played =
        machine->SetInput(0, 4, *cvboard::InputSourceSpec::Parse("file:" + path).source);
    EXPECT_TRUE(played.ok) << played.message;
    EXPECT_EQ(played.message,
              "slot 0 input pair 4: file:" + path + " (3 frames at 48000 Hz; played as they are at the card's 44100 Hz)");

    const WorldResult missing =
        machine->SetInput(0, 3, *cvboard::InputSourceSpec::Parse("file:" + (dir / "none.wav").string()).source);
    EXPECT_FALSE(missing.ok);
    EXPECT_FALSE(missing.invalid) << "a file that cannot be read is a failure, not a wrong request";
    EXPECT_EQ(machine->BoardIn(0)->InputSource(3).ToString(), "cable:5");
}

TEST_F(MachineWorldTest, ACaptureRunsToItsEndAndIsFoundByItsId) {
    // Without a ring the card's clock still runs: a capture takes the outputs' silence at its rate.
    const WorldResult idle = machine->StartCapture(0, 2, 0.01, (dir / "idle.wav").string());
    ASSERT_TRUE(idle.ok) << idle.message;
    machine->Kernel().advanceBy(20 * cvclock::kMillisecond);
    const cvboard::CaptureStatus idleDone = WaitForEnd(std::stoull(idle.message));
    EXPECT_EQ(idleDone.state, cvboard::CaptureStatus::State::Done) << idleDone.error;
    EXPECT_EQ(idleDone.written, 441u);

    const std::string path = (dir / "out.wav").string();
    RunEngineWithARing();
    const WorldResult started = machine->StartCapture(0, 2, 0.01, path);
    ASSERT_TRUE(started.ok) << started.message;
    const std::uint64_t id = std::stoull(started.message);
    std::string error;
    EXPECT_FALSE(machine->CaptureStatusOf(1, id, error)) << "another slot's id";
    EXPECT_EQ(error, "slot 1 has no capture " + std::to_string(id));

    machine->Kernel().advanceBy(20 * cvclock::kMillisecond);
    // The writer thread closes the file after the last frame: the status is final once it says so.
    std::optional<cvboard::CaptureStatus> status;
    do {
        status = machine->CaptureStatusOf(0, id, error);
        ASSERT_TRUE(status) << error;
    } while (status->state == cvboard::CaptureStatus::State::Running);
    EXPECT_EQ(status->state, cvboard::CaptureStatus::State::Done) << status->error;
    EXPECT_EQ(status->written, 441u) << "0.01 s at the board's 44100 Hz";
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    sf_close(file);
    EXPECT_EQ(info.frames, 441);

    const WorldResult late = machine->CancelCapture(0, id);
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.message, "capture " + std::to_string(id) + " has ended already");
}

TEST_F(MachineWorldTest, ACancelledCaptureAndOneWhoseBoardLeftFailWithTheirReason) {
    RunEngineWithARing();
    const WorldResult first = machine->StartCapture(0, 0, 10, (dir / "a.wav").string());
    const WorldResult second = machine->StartCapture(0, 1, 10, (dir / "b.wav").string());
    ASSERT_TRUE(first.ok && second.ok) << first.message << second.message;
    const std::uint64_t cancelled = std::stoull(first.message);
    const std::uint64_t orphaned = std::stoull(second.message);
    EXPECT_NE(cancelled, orphaned);
    machine->Kernel().advanceBy(5 * cvclock::kMillisecond);

    EXPECT_TRUE(machine->CancelCapture(0, cancelled).ok);
    ASSERT_TRUE(machine->Unplug(0, UnplugKind::Remove).ok);
    std::string error;
    for (const std::uint64_t id : {cancelled, orphaned}) {
        std::optional<cvboard::CaptureStatus> status;
        do {
            status = machine->CaptureStatusOf(0, id, error);
            ASSERT_TRUE(status) << error;
        } while (status->state == cvboard::CaptureStatus::State::Running);
        EXPECT_EQ(status->state, cvboard::CaptureStatus::State::Failed);
        EXPECT_NE(status->error.find(id == cancelled ? "cancelled" : "board left"), std::string::npos) << status->error;
    }
}

TEST_F(MachineWorldTest, ClockLinesAreSetPerBoardAndTheTdmBusForTheWholeMachine) {
    ASSERT_TRUE(machine->Plug(*cvboard::BoardDescription::Parse("4448:0A").description).ok);
    const WorldResult aes = machine->SetClockInput(0, cvboard::ClockInput::Aes, {48000, 25});
    EXPECT_TRUE(aes.ok) << aes.message;
    EXPECT_EQ(aes.message, "slot 0 aes: 48000 Hz +25 ppm");
    EXPECT_EQ(machine->BoardIn(1)->ClockInputSignal(cvboard::ClockInput::Aes), cvboard::ClockSignal{});

    const WorldResult tdm = machine->SetClockInput(1, cvboard::ClockInput::Tdm, {44100, 0});
    EXPECT_TRUE(tdm.ok) << tdm.message;
    EXPECT_EQ(tdm.message, "slot 1 tdm: 44100 Hz (the TDM bus of every board of the machine)");
    EXPECT_EQ(machine->BoardIn(0)->ClockInputSignal(cvboard::ClockInput::Tdm), (cvboard::ClockSignal{44100, 0}));

    std::string error;
    const std::optional<std::string> shown = machine->BoardText(0, BoardView::Clock, error);
    ASSERT_TRUE(shown) << error;
    EXPECT_NE(shown->find("aes: 48000 Hz +25 ppm\n"), std::string::npos) << *shown;
    EXPECT_NE(shown->find("tdm: 44100 Hz (the machine's TDM bus)\n"), std::string::npos) << *shown;
    EXPECT_NE(shown->find("generator: word 147975 (0x00024207), 44099.987 Hz\n"), std::string::npos) << *shown;

    // Refused, and nothing changed: a slot without a board fails, a line out of bounds is a wrong request.
    const WorldResult empty = machine->SetClockInput(5, cvboard::ClockInput::WordClock, {48000, 0});
    EXPECT_FALSE(empty.ok);
    EXPECT_FALSE(empty.invalid);
    EXPECT_EQ(empty.message, "slot 5 holds no board");
    const WorldResult tooFast = machine->SetClockInput(0, cvboard::ClockInput::Aes, {2000000, 0});
    EXPECT_FALSE(tooFast.ok);
    EXPECT_TRUE(tooFast.invalid);
    EXPECT_EQ(tooFast.message, "slot 0 aes: rate 2000000 Hz is above 1000000 Hz");
    EXPECT_EQ(machine->BoardIn(0)->ClockInputSignal(cvboard::ClockInput::Aes), (cvboard::ClockSignal{48000, 25}));
}

// With no stream at all, an input the mixer sends to an output sounds there: the mixer view shows the entry the
// driver wrote and the same peak on the input and the output.
TEST_F(MachineWorldTest, TheMixerViewShowsTheTableAndWhatTheInputsReach) {
    std::string error;
    std::optional<std::string> shown = machine->BoardText(0, BoardView::Mixer, error);
    ASSERT_TRUE(shown) << error;
    EXPECT_NE(shown->find("no entry in use: every output plays silence\n"), std::string::npos) << *shown;

    cvboard::Board* board = machine->BoardIn(0);
    board->Write32(cvboard::reg::kMixerIndex, 5);
    board->Write32(cvboard::reg::kMixerCoefficient, 0x2000);
    board->Write32(cvboard::reg::kMixerRoute, 0x0F8B);  // hardware input 0 to output 4 left
    ASSERT_TRUE(machine->SetInput(0, 0, *cvboard::InputSourceSpec::Parse("tone:1000").source).ok);
    machine->Kernel().advanceBy(10 * cvclock::kMillisecond);

    shown = machine->BoardText(0, BoardView::Mixer, error);
    ASSERT_TRUE(shown) << error;
    EXPECT_NE(shown->find("    5 0x0F8B input 0      output 4 left     0x2000 x1.0000  +0.00 dB\n"), std::string::npos)
        << *shown;
    const std::size_t input = shown->find("word 32 input 0: 0x");
    const std::size_t output = shown->find("word 24 output 4 left: 0x");
    ASSERT_NE(input, std::string::npos) << *shown;
    ASSERT_NE(output, std::string::npos) << *shown;
    EXPECT_EQ(shown->substr(input + 19, 4), shown->substr(output + 25, 4)) << *shown;
    EXPECT_EQ(machine->BoardIn(0)->Read32(cvboard::reg::kMixerIndex), 5u) << "a look reads nothing";
}

}  // namespace
}  // namespace cvhost
