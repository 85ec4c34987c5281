#include "board/board.h"
#include "board/recording_line.h"
#include "os/clock/virtual_clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace cvboard {
namespace {

using cvclock::kMicrosecond;
using cvclock::kMillisecond;
using cvclock::kSecond;
using cvclock::Nanos;
using testing::LevelChange;

constexpr std::uint32_t kBufferAddress = 0x00100000;
constexpr std::uint32_t kStartStatus = status::kStart | status::kDmaStarted | status::kHalf;
constexpr std::uint32_t kBlockHalf0 = status::kBlock | status::kDmaStarted;
constexpr std::uint32_t kBlockHalf1 = status::kBlock | status::kDmaStarted | status::kHalf;

BoardDescription FromText(const std::string& text) {
    const ParsedDescription parsed = BoardDescription::Parse(text);
    if (!parsed.description) throw std::invalid_argument(parsed.error);
    return *parsed.description;
}

struct Interrupt {
    Nanos at;
    std::uint32_t status;
    bool operator==(const Interrupt&) const = default;
};

class BoardDma : public ::testing::Test {
protected:
    // Makes the line behave like the kernel's interrupt object with the driver's interrupt routine: on every
    // assertion it reads (and so acknowledges) the status register.
    void ServiceInterrupts(Board& board) {
        line.onAssert = [this, &board] {
            interrupts.push_back({clock.now(), board.Read32(reg::kStatus)});
            lineDroppedInsideRoutine.push_back(!line.level);
        };
    }

    // The driver's bring-up: buffer address and block size, poll bit 4 every millisecond, then DMA enable and
    // run. Returns the time DMA enable was written.
    Nanos StartLikeTheDriver(Board& board, std::uint32_t blockSize) {
        board.Write32(reg::kDmaBlockSize, blockSize);
        board.Write32(reg::kDmaBufferAddress, kBufferAddress);
        for (int poll = 0; poll < 200 && (board.Read32(reg::kStatus) & status::kDmaStarted) == 0; ++poll) {
            clock.advanceBy(kMillisecond);
        }
        const Nanos enabledAt = clock.now();
        board.Write32(reg::kControl, control::kDmaEnable);
        board.Write32(reg::kControl, control::kDmaEnable | control::kRun);
        return enabledAt;
    }

    cvclock::VirtualClock clock;
    testing::RecordingLine line{clock};
    std::vector<Interrupt> interrupts;
    std::vector<bool> lineDroppedInsideRoutine;
};

TEST_F(BoardDma, StartInterruptThenOneBlockInterruptPerHalfRingAtTheSampleClock) {
    struct Case {
        std::uint32_t rate;
        std::uint32_t blockSize;  // register 0x10: ring of 16 x blockSize frames, half ring 8 x blockSize
        Nanos blocks[3];          // block interrupts after the start interrupt: ceil(k x half / rate)
    };
    const Case cases[] = {
        {48000, 16, {2'666'667, 5'333'334, 8'000'000}},
        {44100, 16, {2'902'495, 5'804'989, 8'707'483}},
        {48000, 64, {10'666'667, 21'333'334, 32'000'000}},
        {96000, 64, {5'333'334, 10'666'667, 16'000'000}},
        {44100, 17, {2'902'495, 5'804'989, 8'707'483}},  // bit 0 of the block size is not there
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, block size " << c.blockSize);
        interrupts.clear();
        lineDroppedInsideRoutine.clear();
        line.changes.clear();
        const Nanos t0 = clock.now();
        Board board(FromText("4444:09"), clock, line);
        ServiceInterrupts(board);
        board.SetSampleRate(c.rate);

        const Nanos enabledAt = StartLikeTheDriver(board, c.blockSize);
        EXPECT_EQ(board.State().dma.spunUpAt, t0 + kDmaSpinUpDelay);
        EXPECT_EQ(enabledAt, t0 + kDmaSpinUpDelay);
        const Nanos started = enabledAt + kStartInterruptDelay;
        clock.advanceTo(started + c.blocks[2] + kMicrosecond);

        const std::vector<Interrupt> expected = {
            {started, kStartStatus},
            {started + c.blocks[0], kBlockHalf0},
            {started + c.blocks[1], kBlockHalf1},
            {started + c.blocks[2], kBlockHalf0},
        };
        EXPECT_EQ(interrupts, expected);
        EXPECT_EQ(lineDroppedInsideRoutine, std::vector<bool>(4, true));
        EXPECT_EQ(board.State().dma.halves, 3u);
        EXPECT_EQ(board.State().dma.skippedHalves, 0u);
    }
}

TEST_F(BoardDma, DmaEnableAloneSpinsTheEngineUpBeforeItsStart) {
    Board board(FromText("4448:0A"), clock, line);
    ServiceInterrupts(board);
    board.Write32(reg::kDmaBlockSize, 16);
    board.Write32(reg::kControl, control::kDmaEnable);

    clock.advanceTo(kDmaSpinUpDelay - 1);
    EXPECT_EQ(board.Read32(reg::kStatus) & status::kDmaStarted, 0u);
    clock.advanceTo(kDmaSpinUpDelay);
    EXPECT_EQ(board.Read32(reg::kStatus) & status::kDmaStarted, status::kDmaStarted);
    clock.advanceTo(kDmaSpinUpDelay + kStartInterruptDelay);
    EXPECT_EQ(interrupts, (std::vector<Interrupt>{{kDmaSpinUpDelay + kStartInterruptDelay, kStartStatus}}));
}

TEST_F(BoardDma, LineStaysAssertedUntilTheStatusReadAcknowledges) {
    Board board(FromText("4444:09"), clock, line);  // nobody services the line
    board.SetSampleRate(48000);
    const Nanos started = StartLikeTheDriver(board, 16) + kStartInterruptDelay;
    clock.advanceTo(started + 8 * kMillisecond);  // three block interrupts pile up on the start interrupt

    EXPECT_EQ(line.changes, (std::vector<LevelChange>{{started, true}}));
    EXPECT_EQ(board.State().line.assertions, 1u);
    EXPECT_EQ(board.Read32(reg::kStatus), (kStartStatus | status::kBlock) & ~status::kHalf);
    EXPECT_FALSE(line.level);
    EXPECT_EQ(board.Read32(reg::kStatus), status::kDmaStarted);

    clock.advanceTo(started + 10'666'667);  // block 4
    EXPECT_TRUE(line.level);
    EXPECT_EQ(board.State().line.assertions, 2u);
}

TEST_F(BoardDma, ClearingDmaEnableStopsTheEngineAndARestartBeginsAfresh) {
    Board board(FromText("4444:09"), clock, line);
    board.SetSampleRate(48000);
    const Nanos started = StartLikeTheDriver(board, 16) + kStartInterruptDelay;
    clock.advanceTo(started + 3 * kMillisecond);  // start and block 1 pending, line asserted
    ASSERT_TRUE(line.level);

    board.Write32(reg::kControl, 0);
    EXPECT_FALSE(line.level);
    EXPECT_EQ(clock.pending(), 0u);
    const std::uint64_t blocks = board.State().dma.blockInterrupts;
    clock.advanceBy(kSecond);
    EXPECT_EQ(board.State().dma.blockInterrupts, blocks);
    // The engine stays spun up on its buffer; the stop dropped the pending causes.
    EXPECT_EQ(board.Read32(reg::kStatus) & ~status::kHalf, status::kDmaStarted);

    ServiceInterrupts(board);
    const Nanos restarted = clock.now();
    board.Write32(reg::kControl, control::kDmaEnable);
    clock.advanceTo(restarted + kStartInterruptDelay + 2'666'667);
    EXPECT_EQ(interrupts, (std::vector<Interrupt>{{restarted + kStartInterruptDelay, kStartStatus},
                                                  {restarted + kStartInterruptDelay + 2'666'667, kBlockHalf0}}));
}

TEST_F(BoardDma, ClearingRunAlonePausesTheAudioButNotTheEngineClock) {
    Board board(FromText("4444:09"), clock, line);
    ServiceInterrupts(board);
    board.SetSampleRate(48000);
    StartLikeTheDriver(board, 16);
    clock.advanceBy(3 * kMillisecond);
    board.Write32(reg::kControl, control::kDmaEnable);  // the driver's pause
    EXPECT_FALSE(board.State().dma.run);
    const std::uint64_t blocks = board.State().dma.blockInterrupts;
    clock.advanceBy(10 * kMillisecond);
    EXPECT_GT(board.State().dma.blockInterrupts, blocks);
    EXPECT_TRUE(board.State().dma.enabled);
}

TEST_F(BoardDma, NoDmaFaultNeverRaisesBitFourNorAnyInterrupt) {
    Board board(FromText("4444:09+no-dma"), clock, line);
    StartLikeTheDriver(board, 16);
    EXPECT_EQ(clock.now(), 200 * kMillisecond);  // the driver's poll ran out
    clock.advanceBy(kSecond);
    EXPECT_EQ(board.Read32(reg::kStatus), 0u);
    EXPECT_TRUE(line.changes.empty());
    EXPECT_EQ(board.State().dma.startInterrupts, 0u);
    EXPECT_EQ(clock.pending(), 0u);
}

TEST_F(BoardDma, NoIrqFaultDeliversTheStartInterruptAndLosesTheRest) {
    Board board(FromText("4444:09+no-irq"), clock, line);
    ServiceInterrupts(board);
    board.SetSampleRate(48000);
    const Nanos started = StartLikeTheDriver(board, 16) + kStartInterruptDelay;
    clock.advanceTo(started + 500 * kMillisecond);

    EXPECT_EQ(interrupts, (std::vector<Interrupt>{{started, kStartStatus}}));
    EXPECT_EQ(board.State().line.assertions, 1u);
    EXPECT_GT(board.State().dma.blockInterrupts, 100u);
    // The cause still latches: a polling reader sees it.
    EXPECT_EQ(board.Read32(reg::kStatus) & status::kBlock, status::kBlock);
}

TEST_F(BoardDma, RateChangeWhileRunningKeepsThePositionOfTheLastHalf) {
    Board board(FromText("4444:09"), clock, line);
    ServiceInterrupts(board);
    board.SetSampleRate(48000);
    const Nanos started = StartLikeTheDriver(board, 16) + kStartInterruptDelay;
    clock.advanceTo(started + 6 * kMillisecond);  // blocks at +2666667 and +5333334
    board.SetSampleRate(96000);
    clock.advanceTo(started + 8 * kMillisecond);

    ASSERT_EQ(interrupts.size(), 4u);
    // From the boundary at +5333334, half a ring (128 frames) at 96 kHz takes 1333334 ns.
    EXPECT_EQ(interrupts[3], (Interrupt{started + 6'666'668, kBlockHalf0}));
}

// A clock whose events all fire late, like a busy machine's timer.
class LateClock final : public cvclock::Clock {
public:
    LateClock(cvclock::VirtualClock& inner, Nanos lag) : inner_(inner), lag_(lag) {}
    Nanos now() const override { return inner_.now(); }
    cvclock::EventId schedule(Nanos at, cvclock::Task fn) override {
        return inner_.schedule(at + lag_, std::move(fn));
    }
    bool cancel(cvclock::EventId id) override { return inner_.cancel(id); }
    bool isVirtual() const override { return true; }

private:
    cvclock::VirtualClock& inner_;
    Nanos lag_;
};

TEST_F(BoardDma, LateTimerCatchesUpInsteadOfDrifting) {
    LateClock late(clock, 9 * kMillisecond);
    Board board(FromText("4444:09"), late, line);
    board.SetSampleRate(32000);  // half ring of 128 frames: exactly 4 ms
    board.Write32(reg::kDmaBlockSize, 16);
    board.Write32(reg::kControl, control::kDmaEnable);
    // Spin-up due at 1 ms fires at 10 ms; the start due at 10.1 ms fires at 19.1 ms and is the base.
    const Nanos base = 19'100'000;
    clock.advanceTo(base);
    EXPECT_EQ(board.State().dma.startedAt, base);

    // Block 1 is due at base + 4 ms but fires at base + 13 ms, when three halves have passed.
    clock.advanceTo(base + 13 * kMillisecond);
    DmaState dma = board.State().dma;
    EXPECT_EQ(dma.blockInterrupts, 1u);
    EXPECT_EQ(dma.halves, 3u);
    EXPECT_EQ(dma.skippedHalves, 2u);
    EXPECT_EQ(dma.half, 0u);
    // The next is due at the fourth boundary (base + 16 ms) and fires at base + 25 ms: six halves in all.
    clock.advanceTo(base + 25 * kMillisecond);
    dma = board.State().dma;
    EXPECT_EQ(dma.blockInterrupts, 2u);
    EXPECT_EQ(dma.halves, 6u);
    EXPECT_EQ(dma.half, 1u);
    EXPECT_EQ(dma.lastBlockAt, base + 25 * kMillisecond);
}

TEST_F(BoardDma, EmptyRingStartsWithoutBlockInterrupts) {
    Board board(FromText("4444:09"), clock, line);
    ServiceInterrupts(board);
    const Nanos started = StartLikeTheDriver(board, 1) + kStartInterruptDelay;  // 1 & 0x1FE = 0
    clock.advanceBy(kSecond);
    EXPECT_EQ(interrupts, (std::vector<Interrupt>{{started, kStartStatus}}));
    EXPECT_EQ(clock.pending(), 0u);
}

TEST_F(BoardDma, InterruptRoutineThatWaitsOnTheClockSeesLaterEventsOfTheSameBoard) {
    Board board(FromText("4444:09"), clock, line);
    board.SetSampleRate(48000);
    std::uint32_t seen = 0;
    bool first = true;
    line.onAssert = [&] {
        if (!first) return;
        first = false;
        // A busy-wait in the interrupt path moves the virtual clock past two block boundaries.
        clock.advanceBy(6 * kMillisecond);
        seen = board.Read32(reg::kStatus);
    };
    StartLikeTheDriver(board, 16);
    clock.advanceBy(kMillisecond);

    EXPECT_EQ(seen, kStartStatus | status::kBlock);  // two halves later: half bit back at 1
    EXPECT_EQ(board.State().dma.blockInterrupts, 2u);
    EXPECT_FALSE(line.level);
}

TEST_F(BoardDma, DestroyingARunningBoardDropsItsLineAndItsEvents) {
    auto board = std::make_unique<Board>(FromText("4444:09"), clock, line);
    StartLikeTheDriver(*board, 16);
    clock.advanceBy(5 * kMillisecond);
    ASSERT_TRUE(line.level);
    ASSERT_GT(clock.pending(), 0u);

    board.reset();
    EXPECT_FALSE(line.level);
    EXPECT_EQ(clock.pending(), 0u);
    clock.advanceBy(kSecond);
}

TEST_F(BoardDma, ResetStopsARunningEngine) {
    Board board(FromText("4444:09"), clock, line);
    board.SetSampleRate(48000);
    StartLikeTheDriver(board, 16);
    clock.advanceBy(5 * kMillisecond);
    board.Reset();
    EXPECT_FALSE(line.level);
    EXPECT_EQ(clock.pending(), 0u);
    const DmaState dma = board.State().dma;
    EXPECT_FALSE(dma.spunUp);
    EXPECT_FALSE(dma.running);
    EXPECT_EQ(dma.sampleRate, 48000u);  // the sample clock is the world's, not a register
}

}  // namespace
}  // namespace cvboard
