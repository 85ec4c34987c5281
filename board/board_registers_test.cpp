/*
 * Exercises the Board's register window through Read32, Write32, Peek, State and Trace: which
 * offsets decode, which bits of a write each register keeps, how accepted writes are recorded,
 * what Reset restores, how status event flags latch and clear, and how out-of-window, unaligned,
 * unassigned and read-only accesses are refused and traced. The fixture shares one virtual clock
 * and recording line; most cases build a fresh Board so each starts at power-up. Separate tests
 * cover AccessTrace's bounded buffer and the accepted sample rate range.
 */
#include "board/board.h"
#include "board/clock/clock_registers.h"
#include "board/recording_line.h"
#include "os/clock/virtual_clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace cvboard {
namespace {

// Throws with the parse message on bad text, so a mistyped literal fails the test with a reason
// instead of dereferencing an empty optional.
BoardDescription FromText(const std::string& text) {
    const ParsedDescription parsed = BoardDescription::Parse(text);
    if (!parsed.description) throw std::invalid_argument(parsed.error);
    return *parsed.description;
}

// Every register the window decodes.
constexpr std::uint32_t kDecoded[] = {
    reg::kStatus,     reg::kDmaBufferAddress, reg::kRecordEnable,   reg::kPlayEnable,    reg::kDmaBlockSize,
    reg::kClockMode,  reg::kControl,          reg::kGenerator,      reg::kRateBand,      reg::kClockSelect,
    reg::kSerialPort, reg::kAnalogRanges,     reg::kFirmwarePort,   reg::kWordClock,     reg::kFrequencyInput,
    reg::kAesMasks,   reg::kModeFlags,        reg::kMixerIndex,     reg::kMixerCoefficient, reg::kMixerRoute,
    reg::kLevelIndex, reg::kTdmClaim,         reg::kBusFlags,       reg::kPeriodInput,   reg::kSpare,
};

class BoardRegisters : public ::testing::Test {
protected:
    // The clock must come before the line, which is constructed from it; members initialize in
    // declaration order.
    cvclock::VirtualClock clock;
    testing::RecordingLine line{clock};
};

TEST_F(BoardRegisters, EveryRegisterHasANameAndStartsAtZero) {
    Board board(FromText("4444:09"), clock, line);
    for (const std::uint32_t offset : kDecoded) {
        SCOPED_TRACE(offset);
        ASSERT_NE(Board::RegisterName(offset), nullptr);
        EXPECT_EQ(board.Read32(offset), 0u);
    }
    EXPECT_STREQ(Board::RegisterName(reg::kControl), "control");
    // RegisterName gives nullptr for an aligned offset the window leaves unassigned (0x14), for an
    // unaligned one (0x86) and for the first offset past the window.
    EXPECT_EQ(Board::RegisterName(0x14), nullptr);
    EXPECT_EQ(Board::RegisterName(0x86), nullptr);
    EXPECT_EQ(Board::RegisterName(kWindowLength), nullptr);
}

TEST_F(BoardRegisters, WritesKeepOnlyTheWritableBits) {
    struct Case {
        std::uint32_t offset;
        std::uint32_t written;
        std::uint32_t readBack;
    };
    // Worked mask: block size 0x211 keeps only bit 4, 0x211 & 0x1FE = 0x010; control 0x11 keeps
    // only the run bit, since bit 4 is not stored from a write.
    const Case cases[] = {
        {reg::kStatus, 0xFFFFFFFF, 0},                 // read-only
        {reg::kDmaBlockSize, 0xFFFFFFFF, 0x1FE},       // bit 0 and everything above bit 8 are not there
        {reg::kDmaBlockSize, 0x00000211, 0x010},
        {reg::kControl, 0xFFFFFFFC, 0},                // only run and DMA enable are writable
        {reg::kControl, 0x00000011, control::kRun},    // bit 4 reads the firmware port's line, not the write
        {reg::kDmaBufferAddress, 0x12345678, 0x12345678},
        {reg::kPlayEnable, 0xFFFFFFFF, 0xFFFFFFFF},
        {reg::kTdmClaim, 0x0000000F, 0x0000000F},
        {reg::kBusFlags, 0x00000004, 0x00000004},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.offset << " <- " << c.written);
        // A fresh board per case, so an earlier write cannot leak into the next read; Read32 and
        // the stored value must agree for these registers.
        Board board(FromText("4444:09"), clock, line);
        board.Write32(c.offset, c.written);
        EXPECT_EQ(board.Read32(c.offset), c.readBack);
        EXPECT_EQ(board.State().Stored(c.offset), c.readBack);
    }
}

TEST_F(BoardRegisters, EveryAcceptedWriteIsRecordedAsTheDriverWroteIt) {
    struct Case {
        std::uint32_t offset;
        std::uint32_t value;  // the driver's last write
        std::uint32_t stored; // what the register keeps of it
    };
    const Case cases[] = {
        {reg::kDmaBufferAddress, 0x00100000, 0x00100000},
        {reg::kDmaBlockSize, 0x0000FFFF, 0x1FE},
        {reg::kControl, 0x00000013, control::kRun | control::kDmaEnable},
        {reg::kClockSelect, 0x00000009, 0x00000009},
        {reg::kSerialPort, 0x00000000, 0x00000000},
        {reg::kAnalogRanges, 0x0000000E, 0x0000000E},
        {reg::kFirmwarePort, 0x0000000D, 0x0000000D},
        {reg::kAesMasks, 0x00000002, 0x00000002},
        {reg::kModeFlags, 0x0000000A, 0x0000000A},
        {reg::kLevelIndex, 0x00000023, 0x00000023},
        {reg::kTdmClaim, 0x0000000F, 0x0000000F},
        {reg::kBusFlags, 0x00000004, 0x00000004},
    };
    Board board(FromText("4444:09"), clock, line);
    for (const Case& c : cases) {
        // The complement first, then the value: LastWritten must keep only the final write while
        // the count sees both. Block size shows the difference: 0xFFFF is what LastWritten
        // answers, 0x1FE what the register stores.
        board.Write32(c.offset, ~c.value);
        board.Write32(c.offset, c.value);
    }
    board.Write32(reg::kStatus, 0x1);       // read-only: refused, not recorded
    board.Write32(reg::kControl + 2, 0x1);  // unaligned: refused, not recorded

    BoardState state = board.State();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.offset);
        EXPECT_EQ(state.LastWritten(c.offset), c.value);
        EXPECT_EQ(state.writes[c.offset / 4], 2u);
        EXPECT_EQ(state.Stored(c.offset), c.stored);
    }
    // Play enable is never written here, so it has no last write; the unaligned and out-of-window
    // offsets are turned away by LastWritten's own range and alignment check.
    EXPECT_EQ(state.LastWritten(reg::kStatus), std::nullopt);
    EXPECT_EQ(state.LastWritten(reg::kPlayEnable), std::nullopt);
    EXPECT_EQ(state.LastWritten(reg::kControl + 2), std::nullopt);
    EXPECT_EQ(state.LastWritten(kWindowLength), std::nullopt);

    // Reset clears the record of writes as well as the registers: afterwards no register reports a
    // last write.
    board.Reset();
    state = board.State();
    for (const Case& c : cases) EXPECT_EQ(state.LastWritten(c.offset), std::nullopt) << c.offset;
}

TEST_F(BoardRegisters, PeekAnswersAsAReadWouldWithoutItsSideEffects) {
    Board board(FromText("4444:09"), clock, line);
    board.RaiseStatusEvents(status::kEventFlags);
    board.Write32(reg::kControl, 0x13);
    const BoardState state = board.State();
    // Peek computes a status read's answer from a state copy; the second Peek on a new copy shows
    // the first acknowledged nothing.
    EXPECT_EQ(Board::Peek(state, reg::kStatus), status::kEventFlags);
    EXPECT_EQ(Board::Peek(board.State(), reg::kStatus), status::kEventFlags);  // looking acknowledged nothing
    EXPECT_EQ(Board::Peek(state, reg::kControl), control::kRun | control::kDmaEnable);
    // Unassigned aligned offsets peek as 0; unaligned and out-of-window ones as kUndecodedRead, as
    // a real read would answer.
    EXPECT_EQ(Board::Peek(state, 0x14), 0u);
    EXPECT_EQ(Board::Peek(state, reg::kControl + 1), kUndecodedRead);
    EXPECT_EQ(Board::Peek(state, kWindowLength), kUndecodedRead);

    // The real read returns the flags and acknowledges them, so the next Peek sees them gone, and
    // the read count of 1 shows Peek is not counted as a read.
    EXPECT_EQ(board.Read32(reg::kStatus) & status::kEventFlags, status::kEventFlags);
    EXPECT_EQ(Board::Peek(board.State(), reg::kStatus) & status::kEventFlags, 0u);
    EXPECT_EQ(board.State().access.reads, 1u);
}

TEST_F(BoardRegisters, ResetWalksTheTableBackToPowerUp) {
    Board board(FromText("4444:09+status-fault"), clock, line);
    // All ones into every decoded register sets run and DMA enable in control; 50 ms later the
    // engine has spun up and had its start interrupt, giving Reset live engine state to undo.
    for (const std::uint32_t offset : kDecoded) board.Write32(offset, 0xFFFFFFFF);
    clock.advanceBy(50 * cvclock::kMillisecond);  // the engine spins up and interrupts
    ASSERT_TRUE(board.State().dma.running);

    board.Reset();
    const BoardState state = board.State();
    // Power-up: the internal generator at its 44.1 kHz word and selected; every other register 0.
    for (const std::uint32_t offset : kDecoded) {
        const std::uint32_t powerUp = offset == reg::kGenerator     ? clockreg::kPowerOnGeneratorWord
                                      : offset == reg::kClockSelect ? clockreg::kPowerOnSelection
                                                                    : 0u;
        EXPECT_EQ(state.Stored(offset), powerUp) << offset;
    }
    EXPECT_FALSE(state.dma.spunUp);
    EXPECT_FALSE(state.dma.enabled);
    EXPECT_FALSE(state.line.asserted);
    EXPECT_FALSE(line.level);
    // No pending clock events after Reset: the engine's scheduled timing is cancelled along with
    // its state.
    EXPECT_EQ(clock.pending(), 0u);
    // The stuck bit is the card's fault, not a register value: it survives the reset.
    EXPECT_EQ(board.Read32(reg::kStatus), status::kStuckByFault);
}

TEST_F(BoardRegisters, StatusFaultHoldsOneEventFlagThroughEveryRead) {
    Board faulty(FromText("4448:0A+status-fault"), clock, line);
    // Three reads in a row all still show the stuck flag, since a status read acknowledges only
    // latched bits. The healthy board below shares the clock and line, so the fault belongs to the
    // board, not to them.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(faulty.Read32(reg::kStatus) & status::kEventFlags, status::kStuckByFault);

    Board healthy(FromText("4448:0A"), clock, line);
    EXPECT_EQ(healthy.Read32(reg::kStatus) & status::kEventFlags, 0u);
}

TEST_F(BoardRegisters, EventFlagsLatchUntilTheStatusReadWithoutTouchingTheLine) {
    Board board(FromText("4444:09"), clock, line);
    // Raised flags latch without driving the line; the first status read returns and clears them,
    // the second reads 0.
    board.RaiseStatusEvents(status::kEventFlags | status::kEvent13);
    EXPECT_FALSE(line.level);
    EXPECT_EQ(board.Read32(reg::kStatus), status::kEventFlags | status::kEvent13);
    EXPECT_EQ(board.Read32(reg::kStatus), 0u);

    // Masks with bits outside the event flags (the block bit with bit 0, or DMA started) throw and
    // latch nothing, and the line never changed at all.
    EXPECT_THROW(board.RaiseStatusEvents(status::kBlock | 1u), std::invalid_argument);
    EXPECT_THROW(board.RaiseStatusEvents(status::kDmaStarted), std::invalid_argument);
    EXPECT_EQ(board.Read32(reg::kStatus), 0u);
    EXPECT_TRUE(line.changes.empty());
}

TEST_F(BoardRegisters, BadAccessesAreTracedAndAnsweredWithoutEffect) {
    struct Case {
        std::uint64_t offset;
        std::uint32_t read;
        AccessOutcome outcome;
    };
    const Case cases[] = {
        {kWindowLength, kUndecodedRead, AccessOutcome::OutOfWindow},
        {kWindowLength - 2, kUndecodedRead, AccessOutcome::OutOfWindow},  // straddles the end
        {0xFFFFFFFFFFFFFFFC, kUndecodedRead, AccessOutcome::OutOfWindow},
        {0x100000084, kUndecodedRead, AccessOutcome::OutOfWindow},  // would alias control in 32 bits
        {reg::kControl + 1, kUndecodedRead, AccessOutcome::Unaligned},
        {reg::kStatus + 2, kUndecodedRead, AccessOutcome::Unaligned},
        {0x14, 0, AccessOutcome::Unassigned},
        {0xFFC, 0, AccessOutcome::Unassigned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // Each bad offset gets one write and one read, both refused: registers unchanged, DMA
        // still off, rejected counted twice, and both trace entries carry the same outcome.
        // Unassigned offsets inside the window read 0; the others read kUndecodedRead.
        Board board(FromText("4444:09"), clock, line);
        const BoardState before = board.State();
        board.Write32(c.offset, 0xFFFFFFFF);
        EXPECT_EQ(board.Read32(c.offset), c.read);

        const BoardState after = board.State();
        EXPECT_EQ(after.registers, before.registers);
        EXPECT_FALSE(after.dma.enabled);
        EXPECT_EQ(after.access.rejected, 2u);
        const std::vector<TraceEntry> trace = board.Trace();
        ASSERT_EQ(trace.size(), 2u);
        EXPECT_EQ(trace[0].kind, AccessKind::Write);
        EXPECT_EQ(trace[0].outcome, c.outcome);
        EXPECT_EQ(trace[1].kind, AccessKind::Read);
        EXPECT_EQ(trace[1].outcome, c.outcome);
        EXPECT_EQ(trace[1].offset, c.offset);
    }
    // None of the refused accesses scheduled a clock event.
    EXPECT_EQ(clock.pending(), 0u);
}

TEST_F(BoardRegisters, TraceRecordsEachAccessWithTimeNameAndValue) {
    Board board(FromText("4444:09"), clock, line);
    // Every entry below is stamped 2'100'000 ns, which Describe prints as milliseconds with six
    // decimals.
    clock.advanceTo(2 * cvclock::kMillisecond + 100 * cvclock::kMicrosecond);
    board.Write32(reg::kPlayEnable, 0x3);
    // Refused as read-only, yet traced with outcome ReadOnly and counted as rejected.
    board.Write32(reg::kStatus, 0x1);
    EXPECT_EQ(board.Read32(reg::kPlayEnable), 0x3u);

    const std::vector<TraceEntry> trace = board.Trace();
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[0], (TraceEntry{2'100'000, AccessKind::Write, reg::kPlayEnable, 0x3, AccessOutcome::Ok,
                                    "play enable"}));
    EXPECT_EQ(trace[1].outcome, AccessOutcome::ReadOnly);
    EXPECT_EQ(Describe(trace[0]), "2.100000 ms write 0x00C play enable = 0x00000003");
    EXPECT_EQ(Describe(trace[1]), "2.100000 ms write 0x000 status = 0x00000001 (read-only register)");
    EXPECT_EQ(Describe(trace[2]), "2.100000 ms read 0x00C play enable -> 0x00000003");
    EXPECT_EQ(board.State().access.rejected, 1u);
    // An unaligned read is traced with "-" for its missing name and 0xFFFFFFFF as the value it
    // answered.
    board.Read32(0x86);
    EXPECT_EQ(Describe(board.Trace().back()), "2.100000 ms read 0x086 - -> 0xFFFFFFFF (unaligned)");

    board.ClearTrace();
    EXPECT_TRUE(board.Trace().empty());
}

TEST(BoardAccessTrace, KeepsTheNewestEntriesAndCountsTheRest) {
    // Capacity 3 given five records keeps the newest three, values 2 to 4, and counts the two
    // oldest as dropped.
    AccessTrace trace(3);
    for (std::uint32_t i = 0; i < 5; ++i) trace.Record({0, AccessKind::Read, i * 4, i, AccessOutcome::Ok, ""});
    const std::vector<TraceEntry> entries = trace.Entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries.front().value, 2u);
    EXPECT_EQ(entries.back().value, 4u);
    EXPECT_EQ(trace.Dropped(), 2u);
}

TEST_F(BoardRegisters, SampleRateOutsideTheClockRangeIsRefused) {
    Board board(FromText("4444:09"), clock, line);
    // Zero and the values just outside kMinSampleRate..kMaxSampleRate throw and leave the rate at
    // its default; the maximum itself is accepted, so the range is inclusive.
    for (const std::uint32_t bad : {0u, kMinSampleRate - 1, kMaxSampleRate + 1}) {
        EXPECT_THROW(board.SetSampleRate(bad), std::invalid_argument) << bad;
        EXPECT_EQ(board.State().dma.sampleRate, kDefaultSampleRate);
    }
    board.SetSampleRate(kMaxSampleRate);
    EXPECT_EQ(board.State().dma.sampleRate, kMaxSampleRate);
}

}  // namespace
}  // namespace cvboard
