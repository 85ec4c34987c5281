// The card's clock section seen from outside: what the DMA engine moves in a virtual second at a programmed
// clock, what the counters read decoded the way the driver decodes them, and the clock lines shared by the
// cards of one machine.
#include "board/board.h"
#include "board/clock/clock_registers.h"
#include "board/recording_line.h"
#include "os/clock/virtual_clock.h"
#include "os/registry/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>
#include <stdexcept>

namespace cvboard {
namespace {

using cvclock::kMillisecond;
using cvclock::kSecond;

constexpr std::uint32_t kBlockSize = 16;  // ring of 256 frames: halves of 128
constexpr std::uint64_t kHalfFrames = kBlockSize * kFramesPerBlockUnit / 2;

// The driver's decoding of the two counters.
double FrequencyMethod(std::uint32_t register88) {
    const std::uint32_t v = register88 & 0xFFFF;
    const std::uint32_t x = (v * 4000) >> 8;
    return 50.0 * ((x * 1000 / 50 + 500) / 1000);
}
double PeriodMethod(std::uint32_t register94) {
    const std::uint32_t c = register94 & 0xFFFF;
    if (c == 0 || c == 0xFFFF) return 0;
    return 100.0 * std::trunc(1600000.0f / static_cast<float>(c + 1) + 0.5f);
}

class ClockSectionTest : public ::testing::Test {
protected:
    std::unique_ptr<Board> MakeBoard(std::shared_ptr<ClockBus> bus = nullptr) {
        return std::make_unique<Board>(BoardDescription{}, clock, line, nullptr, std::move(bus));
    }

    // The driver's bring-up of the engine: block size, buffer, DMA enable and run, up to the start interrupt.
    void StartEngine(Board& board) {
        board.Write32(reg::kDmaBlockSize, kBlockSize);
        board.Write32(reg::kDmaBufferAddress, 0x00100000);
        clock.advanceBy(kDmaSpinUpDelay);
        board.Write32(reg::kControl, control::kDmaEnable | control::kRun);
        clock.advanceBy(kStartInterruptDelay);
        ASSERT_TRUE(board.State().dma.running);
    }

    // Frames the engine ran through in `span` of virtual time from now.
    std::uint64_t FramesIn(Board& board, cvclock::Nanos span) {
        const std::uint64_t before = board.State().dma.halves;
        clock.advanceBy(span);
        return (board.State().dma.halves - before) * kHalfFrames;
    }

    static void SetInput(Board& board, ClockInput input, std::uint32_t hz, std::int32_t ppm = 0) {
        std::string error;
        if (!board.SetClockInput(input, ClockSignal{hz, ppm}, error)) throw std::invalid_argument(error);
    }

    cvclock::VirtualClock clock;
    testing::RecordingLine line{clock};
};

TEST_F(ClockSectionTest, TheEngineRunsAtTheGeneratorWordItIsGiven) {
    struct Case {
        std::uint32_t word;
        double hz;  // word x 10^7 / 2^25
    };
    const Case cases[] = {
        {clockreg::kPowerOnGeneratorWord, 44099.98665},  // nobody programmed it
        {161061, 47999.91961},
        {322123, 96000.13739},
        {32212, 9599.89},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        auto board = MakeBoard();
        if (c.word != clockreg::kPowerOnGeneratorWord) board->Write32(reg::kGenerator, c.word);
        EXPECT_EQ(board->State().dma.sampleRate, static_cast<std::uint32_t>(std::lround(c.hz)));
        StartEngine(*board);
        // Ten virtual seconds: the count is within one half ring of the generator's exact rate.
        const double frames = static_cast<double>(FramesIn(*board, 10 * kSecond));
        EXPECT_NEAR(frames, 10 * c.hz, kHalfFrames);
    }
    EXPECT_EQ(clockreg::GeneratorWord(48000), 161061u);
    EXPECT_EQ(clockreg::GeneratorWord(44100), 147975u);
}

TEST_F(ClockSectionTest, TheSelectionNamesTheSourceTheSampleClockFollows) {
    struct Case {
        const char* what;
        std::uint32_t selection;
        std::uint32_t wordClock, aes, tdm;  // what the lines carry (0: nothing)
        std::uint32_t expectedHz;           // 0: stopped
    };
    const Case cases[] = {
        {"internal generator", 0x01, 0, 0, 0, 44100},
        {"AES input", 0x04, 0, 48000, 0, 48000},
        {"AES input with nothing on it", 0x04, 48000, 0, 48000, 0},
        {"TDM bus", 0x00, 0, 0, 88200, 88200},
        {"word clock x4 (code 14)", 0x0E, 24000, 0, 0, 96000},
        {"word clock x2 (code 13)", 0x0D, 24000, 0, 0, 48000},
        {"word clock x1 (code 12)", 0x0C, 24000, 0, 0, 24000},
        {"super clock x1 (code 8)", 0x08, 44100, 0, 0, 44100},
        {"super clock x2 (code 9)", 0x09, 44100, 0, 0, 88200},
        {"super clock x4 (code 10)", 0x0A, 44100, 0, 0, 176400},
        {"code 11 names nothing", 0x0B, 48000, 48000, 48000, 0},
        {"code 2 names nothing", 0x02, 48000, 48000, 48000, 0},
        {"SyncBus without a master", 0x13, 48000, 48000, 48000, 0},
        {"code 3 without bit 4", 0x03, 48000, 48000, 48000, 0},
        {"bit 4 with another code", 0x11, 48000, 48000, 48000, 0},
        {"word clock x4 beyond the PLL", 0x0E, 192000, 0, 0, 0},
        {"AES below the PLL", 0x04, 0, 900, 0, 0},
        {"high bits mean nothing", 0xFFFFFF04, 0, 32000, 0, 32000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto board = MakeBoard();
        SetInput(*board, ClockInput::WordClock, c.wordClock);
        SetInput(*board, ClockInput::Aes, c.aes);
        SetInput(*board, ClockInput::Tdm, c.tdm);
        board->Write32(reg::kClockSelect, c.selection);
        const BoardState state = board->State();
        EXPECT_EQ(state.dma.sampleRate, c.expectedHz);
        EXPECT_EQ(state.clock.running.Running(), c.expectedHz != 0);
    }
}

TEST_F(ClockSectionTest, AnUnlockedSourceStopsThePositionsUntilItComesBack) {
    auto board = MakeBoard();
    SetInput(*board, ClockInput::Aes, 48000);
    StartEngine(*board);
    EXPECT_GT(FramesIn(*board, 100 * kMillisecond), 0u);

    board->Write32(reg::kClockSelect, clockreg::kSelectAes);
    EXPECT_NEAR(static_cast<double>(FramesIn(*board, kSecond)), 48000, kHalfFrames);

    // The cable is pulled: no more halves, no more interrupts.
    SetInput(*board, ClockInput::Aes, 0);
    const BoardState stopped = board->State();
    const std::size_t levelChanges = line.changes.size();
    clock.advanceBy(kSecond);
    EXPECT_EQ(board->State().dma.halves, stopped.dma.halves);
    EXPECT_EQ(board->State().dma.blockInterrupts, stopped.dma.blockInterrupts);
    EXPECT_EQ(line.changes.size(), levelChanges);
    EXPECT_EQ(board->State().dma.sampleRate, 0u);
    EXPECT_TRUE(board->State().dma.running) << "the engine stays enabled and waits for its clock";

    // Back at another rate, 100 ppm fast: the engine goes on at that rate.
    SetInput(*board, ClockInput::Aes, 96000, 100);
    EXPECT_EQ(board->State().clock.running, ClockRate(96000 * 1'000'100ull, 1'000'000));
    EXPECT_NEAR(static_cast<double>(FramesIn(*board, 10 * kSecond)), 960096, kHalfFrames);
}

TEST_F(ClockSectionTest, TheFrequencyCounterFollowsTheSelectedInput) {
    struct Case {
        const char* what;
        ClockInput line;
        std::uint32_t input;  // 0xA4
        std::uint32_t hz;
        std::int32_t ppm;
    };
    const Case cases[] = {
        {"AES at 48 kHz", ClockInput::Aes, clockreg::kFrequencyInputAes, 48000, 0},
        {"AES at 47980 Hz", ClockInput::Aes, clockreg::kFrequencyInputAes, 47980, 0},
        {"AES at 96010 Hz", ClockInput::Aes, clockreg::kFrequencyInputAes, 96010, 0},
        {"word clock at 24 kHz", ClockInput::WordClock, clockreg::kFrequencyInputWordClock, 24000, 0},
        {"word clock at 44.1 kHz, 500 ppm slow", ClockInput::WordClock, clockreg::kFrequencyInputWordClock, 44100,
         -500},
        {"word clock at 1 MHz", ClockInput::WordClock, clockreg::kFrequencyInputWordClock, 1000000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto board = MakeBoard();
        SetInput(*board, c.line, c.hz, c.ppm);
        board->Write32(reg::kFrequencyInput, c.input);
        EXPECT_EQ(board->Read32(reg::kGenerator), 0u) << "no gate has ended at power-up";
        clock.advanceBy(clockreg::kFrequencyGateNanos);
        const double actual = c.hz * (1 + c.ppm * 1e-6);
        std::set<std::uint32_t> counts;
        for (int gate = 0; gate < 40; ++gate) {
            clock.advanceBy(clockreg::kFrequencyGateNanos);
            const std::uint32_t value = board->Read32(reg::kGenerator);
            EXPECT_EQ(value & 0xFFFF0000u, 0u);
            counts.insert(value);
            // Two counts (31.25 Hz) of counting and jitter, then the driver's rounding to 50 Hz.
            EXPECT_NEAR(FrequencyMethod(value), actual, 31.25 + 25) << value;
        }
        EXPECT_GE(counts.size(), 2u) << "the readings move as a real counter's do";
    }
}

TEST_F(ClockSectionTest, TheCounterInputIsReadAtOnceAndAnEmptyInputReadsZero) {
    auto board = MakeBoard();
    SetInput(*board, ClockInput::Aes, 48000);
    SetInput(*board, ClockInput::WordClock, 96000);
    clock.advanceBy(100 * kMillisecond);
    board->Write32(reg::kFrequencyInput, clockreg::kFrequencyInputAes);
    EXPECT_NEAR(FrequencyMethod(board->Read32(reg::kGenerator)), 48000, 50);
    board->Write32(reg::kFrequencyInput, clockreg::kFrequencyInputWordClock);
    EXPECT_NEAR(FrequencyMethod(board->Read32(reg::kGenerator)), 96000, 50);
    for (const std::uint32_t input : {clockreg::kFrequencyInputSyncBus, 0u, 7u}) {
        board->Write32(reg::kFrequencyInput, input);
        EXPECT_EQ(board->Read32(reg::kGenerator), 0u) << input;
    }
    // Writing the generator word is not what a read shows: the stored word stays the clock's.
    EXPECT_EQ(board->State().Stored(reg::kGenerator), clockreg::kPowerOnGeneratorWord);
}

TEST_F(ClockSectionTest, ThePeriodCounterFlagsEachNewReadingOnce) {
    struct Case {
        const char* what;
        std::uint32_t input;  // 0xC8
        ClockInput line;
        std::uint32_t hz;
        double expected;  // decoded with the driver's formula
    };
    const Case cases[] = {
        {"internal generator at power-up", clockreg::kPeriodInputGenerator, ClockInput::Aes, 0, 44100},
        {"TDM bus at 48 kHz", clockreg::kPeriodInputTdm, ClockInput::Tdm, 48000, 48000},
        {"super clock at 96 kHz", clockreg::kPeriodInputWordClock, ClockInput::WordClock, 96000, 96000},
        {"TDM bus carrying nothing", clockreg::kPeriodInputTdm, ClockInput::Tdm, 0, 0},
        {"word clock below the counter's reach", clockreg::kPeriodInputWordClock, ClockInput::WordClock, 2000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto board = MakeBoard();
        SetInput(*board, c.line, c.hz);
        clock.advanceBy(10 * kMillisecond);
        // The driver's first step: select, read once and throw the value away.
        board->Write32(reg::kPeriodInput, c.input);
        EXPECT_EQ(board->Read32(reg::kSerialPort) & clockreg::kPeriodNewReading, 0u) << "nothing measured yet";
        for (int step = 0; step < 2; ++step) {
            clock.advanceBy(2500 * cvclock::kMicrosecond);
            const std::uint32_t value = board->Read32(reg::kSerialPort);
            EXPECT_NE(value & clockreg::kPeriodNewReading, 0u) << "a reading completed within the step";
            EXPECT_EQ(value & 0xFFFE0000u, 0u);
            EXPECT_NEAR(PeriodMethod(value), c.expected, 100) << (value & 0xFFFF);
            if (c.expected == 0) EXPECT_EQ(value & 0xFFFF, 0xFFFFu);
            EXPECT_EQ(board->Read32(reg::kSerialPort) & clockreg::kPeriodNewReading, 0u) << "read once, flagged once";
        }
    }
}

TEST_F(ClockSectionTest, ASyncBusSlaveMeasuresAndFollowsItsMaster) {
    auto bus = std::make_shared<ClockBus>();
    auto master = MakeBoard(bus);
    auto slave = MakeBoard(bus);
    EXPECT_EQ(slave->Read32(reg::kFirmwarePort), 0u) << "nobody drives the SyncBus";

    master->Write32(reg::kGenerator, clockreg::GeneratorWord(48000));
    master->Write32(reg::kBusFlags, clockreg::kBusFlagSyncBusMaster);
    clock.advanceBy(100 * kMillisecond);
    EXPECT_EQ(slave->Read32(reg::kFirmwarePort), clockreg::kBusStateSyncBusClock);
    EXPECT_EQ(master->Read32(reg::kFirmwarePort), clockreg::kBusStateSyncBusClock);
    slave->Write32(reg::kFrequencyInput, clockreg::kFrequencyInputSyncBus);
    EXPECT_NEAR(FrequencyMethod(slave->Read32(reg::kGenerator)), 48000, 50);

    // The slave follows the bus: its sample clock is its master's, exactly.
    slave->Write32(reg::kClockSelect, clockreg::kSelectSyncBusCode | clockreg::kSelectSyncBus);
    EXPECT_EQ(slave->State().clock.running, master->State().clock.running);
    StartEngine(*slave);
    EXPECT_NEAR(static_cast<double>(FramesIn(*slave, kSecond)), 48000, kHalfFrames);

    // The master's new rate reaches the slave on the clock's next dispatch.
    master->Write32(reg::kGenerator, clockreg::GeneratorWord(96000));
    clock.advanceBy(0);
    EXPECT_EQ(slave->State().dma.sampleRate, 96000u);
    EXPECT_NEAR(static_cast<double>(FramesIn(*slave, kSecond)), 96000, kHalfFrames);

    // The master steps down: the bus carries nothing, the slave's clock stops.
    master->Write32(reg::kBusFlags, 0);
    clock.advanceBy(0);
    EXPECT_EQ(slave->Read32(reg::kFirmwarePort), 0u);
    EXPECT_EQ(slave->State().dma.sampleRate, 0u);
    EXPECT_EQ(FramesIn(*slave, kSecond), 0u);

    // A master that leaves the machine takes its clock along.
    master->Write32(reg::kBusFlags, clockreg::kBusFlagSyncBusMaster);
    clock.advanceBy(0);
    EXPECT_EQ(slave->State().dma.sampleRate, 96000u);
    master.reset();
    clock.advanceBy(0);
    EXPECT_EQ(slave->State().dma.sampleRate, 0u);
}

TEST_F(ClockSectionTest, TheTdmBusIsOneForEveryBoardOnTheClockBus) {
    auto bus = std::make_shared<ClockBus>();
    auto first = MakeBoard(bus);
    auto second = MakeBoard(bus);
    auto elsewhere = MakeBoard();
    second->Write32(reg::kClockSelect, clockreg::kSelectTdm);
    SetInput(*first, ClockInput::Tdm, 44100, 20);
    clock.advanceBy(0);
    EXPECT_EQ(second->ClockInputSignal(ClockInput::Tdm), (ClockSignal{44100, 20}));
    EXPECT_EQ(second->State().clock.running, ClockRate::HzWithPpm(44100, 20));
    EXPECT_EQ(elsewhere->ClockInputSignal(ClockInput::Tdm), ClockSignal{});
    // The card's own inputs stay its own.
    SetInput(*first, ClockInput::Aes, 48000);
    EXPECT_EQ(second->ClockInputSignal(ClockInput::Aes), ClockSignal{});
}

TEST_F(ClockSectionTest, ALineOutOfBoundsIsRefusedAndChangesNothing) {
    auto board = MakeBoard();
    SetInput(*board, ClockInput::WordClock, 48000);
    struct Case {
        ClockSignal signal;
        const char* says;
    };
    const Case cases[] = {
        {{1000001, 0}, "wordclock: rate 1000001 Hz is above 1000000 Hz"},
        {{48000, 1001}, "wordclock: offset 1001 ppm is outside -1000 to 1000 ppm"},
        {{48000, -5000}, "wordclock: offset -5000 ppm is outside -1000 to 1000 ppm"},
        {{0, 10}, "wordclock: a line that carries nothing has no offset"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(board->SetClockInput(ClockInput::WordClock, c.signal, error));
        EXPECT_EQ(error, c.says);
        EXPECT_EQ(board->ClockInputSignal(ClockInput::WordClock), (ClockSignal{48000, 0}));
    }
}

TEST_F(ClockSectionTest, ResetKeepsTheWorldsLinesAndGoesBackToTheGenerator) {
    auto board = MakeBoard();
    SetInput(*board, ClockInput::Aes, 48000);
    board->Write32(reg::kClockSelect, clockreg::kSelectAes);
    board->Write32(reg::kGenerator, 0);
    ASSERT_EQ(board->State().dma.sampleRate, 48000u);
    board->Reset();
    EXPECT_EQ(board->ClockInputSignal(ClockInput::Aes), (ClockSignal{48000, 0}));
    EXPECT_EQ(board->State().clock.running,
              ClockRate(std::uint64_t{clockreg::kPowerOnGeneratorWord} * 10'000'000, 1u << 25));
    EXPECT_EQ(board->ClockSelectionName(), "internal generator");
}

TEST_F(ClockSectionTest, ACaptureGoesOnWhenTheEngineStopsAndRunsWithoutOne) {
    cvtest::TempDir dir;
    auto board = MakeBoard();
    StartEngine(*board);
    std::string error;
    auto during = board->StartCapture(0, dir.path() / "during.wav", 0.5, error);
    ASSERT_NE(during, nullptr) << error;
    clock.advanceBy(100 * kMillisecond);
    board->Write32(reg::kControl, 0);  // the last stream stops
    clock.advanceBy(kSecond);
    CaptureStatus status = during->Wait();
    EXPECT_EQ(status.state, CaptureStatus::State::Done) << status.error;
    EXPECT_EQ(status.written, 22050u);

    // No engine at all: the capture takes the outputs' silence at the sample clock, here 48 kHz.
    board->Write32(reg::kGenerator, clockreg::GeneratorWord(48000));
    const cvclock::Nanos started = clock.now();
    auto idle = board->StartCapture(3, dir.path() / "idle.wav", 0.25, error);
    ASSERT_NE(idle, nullptr) << error;
    clock.advanceBy(240 * kMillisecond);
    EXPECT_EQ(idle->Status().state, CaptureStatus::State::Running) << "a quarter second has not passed yet";
    clock.advanceBy(20 * kMillisecond);
    status = idle->Wait();
    EXPECT_EQ(status.state, CaptureStatus::State::Done) << status.error;
    EXPECT_EQ(status.written, 12000u);
    EXPECT_LE(clock.now() - started, 260 * kMillisecond);
    // Nobody listens any more: the card's clock leaves nothing pending.
    EXPECT_EQ(clock.pending(), 0u);

    // With the clock stopped there is nothing to capture, and the refusal says why.
    board->Write32(reg::kClockSelect, clockreg::kSelectAes);
    EXPECT_EQ(board->StartCapture(0, dir.path() / "none.wav", 0.1, error), nullptr);
    EXPECT_NE(error.find("sample clock is stopped"), std::string::npos) << error;
}

TEST(ClockRateText, ShowsMilliHertzAndStopped) {
    EXPECT_EQ(ClockRate(std::uint64_t{clockreg::kPowerOnGeneratorWord} * 10'000'000, 1u << 25).Text(),
              "44099.987");
    EXPECT_EQ(ClockRate::HzWithPpm(48000, -25).Text(), "47998.800");
    EXPECT_EQ(ClockRate().Text(), "stopped");
}

}  // namespace
}  // namespace cvboard
