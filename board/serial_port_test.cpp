/*
 * Drives a Board's serial port register with sequences of writes built by the serial_traffic
 * helpers, then checks what the decoder made of them: which chip's register file holds a value,
 * which SerialCounters field counted the frame, and the FrameRecord log with its Describe text. As
 * the cases and expected log lines show, 1 in a write is the data bit, 2 the clock, and 4, 8 and
 * 16 the selects of the converter, receiver and transmitter. A bit is taken on a rising clock edge
 * while a select is held. Cases that need a clean port build their own Board on the fixture's
 * clock and line, because counters and decoder state carry over between frames.
 */
#include "board/board.h"
#include "board/recording_line.h"
#include "board/serial_traffic.h"
#include "os/clock/virtual_clock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace cvboard {
namespace {

using testing::BitWrites;
using testing::FrameWrites;
using testing::Join;
using testing::SendFrame;
using testing::WritePort;

// The registers of `chip` that hold a value, as (register, value) pairs in register order.
std::vector<std::pair<unsigned, unsigned>> Written(const BoardState& state, std::uint32_t chip) {
    std::vector<std::pair<unsigned, unsigned>> written;
    const ChipRegisterFile& registers = state.ChipRegisters(chip);
    // Every index below kMaxChipRegisters is checked and kept only when its written flag is set,
    // so a register stored as 0 still shows up, as in the 0xA000 case below.
    for (unsigned reg = 0; reg < kMaxChipRegisters; ++reg) {
        if (registers.written[reg]) written.emplace_back(reg, registers.values[reg]);
    }
    return written;
}

bool NothingWritten(const BoardState& state) {
    // True only when no chip in kChips has a written register; frame counters are not looked at.
    for (const ChipInfo& device : kChips) {
        if (!Written(state, device.select).empty()) return false;
    }
    return true;
}

class BoardSerialPort : public ::testing::Test {
protected:
    cvclock::VirtualClock clock;
    testing::RecordingLine line{clock};
    // Declared last, so the board is constructed after the clock and line it is given.
    Board board{*BoardDescription::Parse("4444:09").description, clock, line};
};

TEST_F(BoardSerialPort, ConverterFrameAsTheDriverSendsItSetsTheRegister) {
    // 0, sixteen bit pairs of 0xA24D (register 2, value 77) most significant first, each written twice, then 0.
    const std::vector<std::uint32_t> writes = FrameWrites(chip::kConverter, 0xA24D, 16);
    // Each bit is a clock-low and a clock-high write, each repeated twice: 2 + 16 × 2 × 2 + 2 =
    // 68.
    ASSERT_EQ(writes.size(), 2u + 16 * 4 + 2);
    WritePort(board, writes);

    const BoardState state = board.State();
    EXPECT_EQ(Written(state, chip::kConverter), (std::vector<std::pair<unsigned, unsigned>>{{2, 77}}));
    EXPECT_EQ(state.ChipRegisters(chip::kConverter).frames, 1u);
    EXPECT_TRUE(Written(state, chip::kReceiver).empty());
    EXPECT_TRUE(Written(state, chip::kTransmitter).empty());
    EXPECT_EQ(state.serial.counters.frames, 1u);
    EXPECT_EQ(state.serial.counters.Malformed(), 0u);
    // The trailing zero writes release the select, so no select is left pending once the frame is
    // stored.
    EXPECT_EQ(state.serial.decoder.selects, 0u);
    ASSERT_EQ(board.SerialFrames().size(), 1u);
    EXPECT_EQ(board.SerialFrames()[0].outcome, FrameOutcome::Stored);
}

TEST_F(BoardSerialPort, FramesLandInTheSelectedDeviceHoweverOftenEachWriteIsRepeated) {
    struct Case {
        std::uint32_t chip;
        std::uint32_t frame;
        unsigned bits;
        unsigned reg;
        unsigned value;
    };
    // Converter frames carry 101 in the top three bits, a five-bit register and a value byte, so
    // 0xBFFF gives register 0x1F = 31 and value 0xFF. Receiver and transmitter frames are 0x20, a
    // register byte and a value byte, so 0x20FF01 gives register 255 and value 1.
    const Case cases[] = {
        {chip::kConverter, 0xA103, 16, 1, 3},
        {chip::kConverter, 0xBFFF, 16, 31, 0xFF},   // the converter's last register
        {chip::kConverter, 0xA000, 16, 0, 0},
        {chip::kReceiver, 0x200480, 24, 4, 128},
        {chip::kReceiver, 0x20FF01, 24, 255, 1},    // 24-bit frames reach all 256 registers
        {chip::kTransmitter, 0x200440, 24, 4, 64},
        {chip::kTransmitter, 0x2036A5, 24, 54, 0xA5},
    };
    for (const Case& c : cases) {
        // Writing the same port value several times in a row adds no clock edge, so every repeat
        // count must store exactly one frame with the same register and value.
        for (const unsigned repeat : {1u, 2u, 3u}) {
            SCOPED_TRACE(::testing::Message() << "chip " << c.chip << " frame " << std::hex << c.frame << " x"
                                              << repeat);
            // A new Board for each case and repeat, so counters.frames is 1 each time instead of
            // accumulating.
            Board fresh(*BoardDescription::Parse("4444:09").description, clock, line);
            WritePort(fresh, FrameWrites(c.chip, c.frame, c.bits, repeat));
            const BoardState state = fresh.State();
            EXPECT_EQ(Written(state, c.chip), (std::vector<std::pair<unsigned, unsigned>>{{c.reg, c.value}}));
            EXPECT_EQ(state.serial.counters.frames, 1u);
            EXPECT_EQ(state.serial.counters.Malformed(), 0u);
            for (const ChipInfo& other : kChips) {
                if (other.select != c.chip) {
                    EXPECT_TRUE(Written(state, other.select).empty()) << other.select;
                }
            }
        }
    }
}

TEST_F(BoardSerialPort, TransmitterKeepsChannelStatusBytesBitReversedWhereTheyWereSent) {
    // The driver's digital set-up: a control register, then its cached channel-status bytes 0, 1, 2 and 22
    // (65, 8, 44, 224), each sent reversed to register 32 + n.
    SendFrame(board, chip::kTransmitter, 4, 64);
    // Each value is the cached byte reversed: 65 = 0x41 gives 0x82, 8 = 0x08 gives 0x10, 44 = 0x2C
    // gives 0x34 and 224 = 0xE0 gives 0x07.
    SendFrame(board, chip::kTransmitter, 32, 0x82);
    SendFrame(board, chip::kTransmitter, 33, 0x10);
    SendFrame(board, chip::kTransmitter, 34, 0x34);
    SendFrame(board, chip::kTransmitter, 54, 0x07);

    const BoardState state = board.State();
    EXPECT_EQ(Written(state, chip::kTransmitter),
              (std::vector<std::pair<unsigned, unsigned>>{{4, 64}, {32, 0x82}, {33, 0x10}, {34, 0x34}, {54, 0x07}}));
    const ChipRegisterFile& transmitter = state.ChipRegisters(chip::kTransmitter);
    // kChannelStatusFirst + n reads the same registers 32 to 54 that the frames wrote, so the
    // stored values are the raw reversed bytes and ReverseBits recovers the originals.
    EXPECT_EQ(ReverseBits(transmitter.values[kChannelStatusFirst + 0]), 65);
    EXPECT_EQ(ReverseBits(transmitter.values[kChannelStatusFirst + 1]), 8);
    EXPECT_EQ(ReverseBits(transmitter.values[kChannelStatusFirst + 2]), 44);
    EXPECT_EQ(ReverseBits(transmitter.values[kChannelStatusFirst + 22]), 224);
    EXPECT_EQ(transmitter.frames, 5u);
}

TEST(BoardSerialBits, ReverseBitsMirrorsTheByte) {
    const std::pair<std::uint8_t, std::uint8_t> cases[] = {
        {0x00, 0x00}, {0xFF, 0xFF}, {0x01, 0x80}, {0x41, 0x82}, {0xE0, 0x07}, {0x2C, 0x34}};
    // Each pair is checked in both directions, so ReverseBits must undo itself; 0x00 and 0xFF are
    // their own mirrors.
    for (const auto& [value, reversed] : cases) {
        EXPECT_EQ(ReverseBits(value), reversed) << int{value};
        EXPECT_EQ(ReverseBits(reversed), value) << int{value};
    }
}

TEST_F(BoardSerialPort, MalformedTrafficIsCountedLoggedAndStoresNothing) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> writes;
        // Points to the one SerialCounters field that this case must raise to 1; it is read
        // through .* below.
        std::uint64_t SerialCounters::*counter;
        FrameOutcome outcome;
    };
    using C = SerialCounters;
    // The driver's clock phases, but the clock never falls between bits: one edge only.
    std::vector<std::uint32_t> clockStuckHigh{0};
    // BitWrites with repeat 1 gives one clock-low and one clock-high write per bit. Keeping only
    // the writes with kClock set holds the clock high from the first bit on, so the decoder sees a
    // single rising edge: one bit, too few for a frame.
    for (const std::uint32_t port : BitWrites(chip::kConverter, 0xA24D, 16, 1)) {
        if ((port & serial::kClock) != 0) clockStuckHigh.push_back(port);
    }
    clockStuckHigh.push_back(0);

    // Too long means more bits than the chip's frame length (16 for the converter, 24 for the
    // other chips). Cut short means fewer bits, or none when the data changes but the clock never
    // rises. A bad first byte is a converter frame without 101 on top, a receiver frame starting
    // 0x21, or a transmitter frame starting 0x00 instead of 0x20.
    const Case cases[] = {
        {"two chip selects", FrameWrites(chip::kConverter | chip::kReceiver, 0xA24D, 16), &C::multipleSelects,
         FrameOutcome::MultipleSelects},
        {"three chip selects", FrameWrites(serial::kSelects, 0x200440, 24), &C::multipleSelects,
         FrameOutcome::MultipleSelects},
        {"24 bits to the converter", FrameWrites(chip::kConverter, 0xA24D00, 24), &C::tooLong, FrameOutcome::TooLong},
        {"40 bits to the transmitter", FrameWrites(chip::kTransmitter, 0x2004400000, 40), &C::tooLong,
         FrameOutcome::TooLong},
        {"16 bits to the receiver", FrameWrites(chip::kReceiver, 0x2004, 16), &C::cutShort, FrameOutcome::CutShort},
        {"converter frame stops after its first byte", FrameWrites(chip::kConverter, 0xA2, 8), &C::cutShort,
         FrameOutcome::CutShort},
        {"chip select without a clock", {0, 0, 4, 4, 5, 5, 0, 0}, &C::cutShort, FrameOutcome::CutShort},
        {"clock never falls", clockStuckHigh, &C::cutShort, FrameOutcome::CutShort},
        {"converter command bits not 101", FrameWrites(chip::kConverter, 0x624D, 16), &C::badFirstByte,
         FrameOutcome::BadFirstByte},
        {"receiver read command", FrameWrites(chip::kReceiver, 0x210400, 24), &C::badFirstByte,
         FrameOutcome::BadFirstByte},
        {"transmitter without its write byte", FrameWrites(chip::kTransmitter, 0x000440, 24), &C::badFirstByte,
         FrameOutcome::BadFirstByte},
        {"clock with no chip select", {0, 0, 2, 2, 0, 0}, &C::strayClocks, FrameOutcome::StrayClock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board fresh(*BoardDescription::Parse("4444:09").description, clock, line);
        WritePort(fresh, c.writes);

        BoardState state = fresh.State();
        EXPECT_TRUE(NothingWritten(state));
        // Together with Malformed() being 1, this shows that no case raises a second counter.
        EXPECT_EQ(state.serial.counters.*(c.counter), 1u);
        EXPECT_EQ(state.serial.counters.Malformed(), 1u);
        EXPECT_EQ(state.serial.counters.frames, 0u);
        const std::vector<FrameRecord> frames = fresh.SerialFrames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].outcome, c.outcome);

        // The port is ready for the next frame at once.
        SendFrame(fresh, chip::kReceiver, 3, 67);
        // The receiver frame must be stored and Malformed() must stay at 1, so nothing of the bad
        // frame leaks into the next one.
        state = fresh.State();
        EXPECT_EQ(Written(state, chip::kReceiver), (std::vector<std::pair<unsigned, unsigned>>{{3, 67}}));
        EXPECT_EQ(state.serial.counters.Malformed(), 1u);
    }
}

TEST_F(BoardSerialPort, ChangingTheChipSelectEndsOneFrameAndStartsTheNext) {
    // Half a converter frame, then straight to the receiver without the port going to 0.
    const std::vector<std::uint32_t> halfFrame = Join({0, 0}, BitWrites(chip::kConverter, 0xA2, 8));
    // The converter keeps its select for 8 bits of 0xA2, and then the receiver frame follows. The
    // converter frame counts as cut short and only the receiver's register 2 = 7 is stored.
    WritePort(board, Join(halfFrame, FrameWrites(chip::kReceiver, 0x200207, 24)));
    const BoardState state = board.State();
    EXPECT_TRUE(Written(state, chip::kConverter).empty());
    EXPECT_EQ(Written(state, chip::kReceiver), (std::vector<std::pair<unsigned, unsigned>>{{2, 7}}));
    EXPECT_EQ(state.serial.counters.cutShort, 1u);
    EXPECT_EQ(state.serial.counters.frames, 1u);
}

TEST_F(BoardSerialPort, DataChangesWhileTheClockIsHighAreNoEdges) {
    // A changing data bit or an unused port bit with the clock held high adds no bit to the frame.
    std::vector<std::uint32_t> writes{0, 4 | 1, 4 | 1 | 2};
    for (const std::uint32_t port : {4u | 2u, 4u | 2u | 1u, 4u | 2u | 1u | 0x20u}) writes.push_back(port);
    writes.push_back(4 | 1 | 2);
    // BitWrites begins with the clock low, so the clock falls once and its 15 bits then follow as
    // ordinary edges. The closing 0 ends the 16-bit frame.
    WritePort(board, Join(writes, Join(BitWrites(chip::kConverter, 0x224D, 15), {0})));
    // 1 + 15 bits: 0xA24D, register 2 = 77.
    EXPECT_EQ(Written(board.State(), chip::kConverter), (std::vector<std::pair<unsigned, unsigned>>{{2, 77}}));
}

TEST_F(BoardSerialPort, ResetLosesTheFrameInProgressAndEveryDeviceRegister) {
    SendFrame(board, chip::kConverter, 2, 77);
    SendFrame(board, chip::kTransmitter, 32, 0x82);
    // A leading 0 and then only 16 of the receiver's 24 bits, with no closing write, so the frame
    // is still open when Reset is called.
    WritePort(board, Join({0}, BitWrites(chip::kReceiver, 0x2004, 16)));
    board.Reset();

    BoardState state = board.State();
    EXPECT_TRUE(NothingWritten(state));
    EXPECT_EQ(state.ChipRegisters(chip::kConverter).frames, 0u);
    EXPECT_EQ(state.serial.decoder.selects, 0u);
    EXPECT_EQ(state.serial.decoder.lastPort, 0u);
    // The port's history stays, with the lost frame counted.
    EXPECT_EQ(state.serial.counters.frames, 2u);
    EXPECT_EQ(state.serial.counters.cutShort, 1u);
    EXPECT_EQ(board.SerialFrames().back().outcome, FrameOutcome::CutShort);

    // Decoding works again straight after Reset.
    SendFrame(board, chip::kReceiver, 4, 128);
    state = board.State();
    EXPECT_EQ(Written(state, chip::kReceiver), (std::vector<std::pair<unsigned, unsigned>>{{4, 128}}));
}

TEST_F(BoardSerialPort, FrameLogDescribesEachFrame) {
    // The virtual clock is set once and never moved, so every record below is stamped 1.000000 ms.
    clock.advanceTo(cvclock::kMillisecond);
    SendFrame(board, chip::kConverter, 2, 77);
    WritePort(board, FrameWrites(chip::kReceiver, 0x2004, 16));
    WritePort(board, FrameWrites(chip::kConverter | chip::kTransmitter, 0xA24D, 16));
    // A select that is dropped without any clock edge is logged as "no bits cut short".
    WritePort(board, {4, 0});
    // Clock and data rise together with no select, which is one stray bit of 1. The data falling
    // while the clock stays high adds nothing.
    WritePort(board, {3, 2, 0});
    // Logged as too long, with value 0x20044000: the first 32 of the 40 bits, which is
    // 0x2004400000 shifted right by 8.
    WritePort(board, FrameWrites(chip::kTransmitter, 0x2004400000, 40));

    std::vector<std::string> lines;
    for (const FrameRecord& record : board.SerialFrames()) lines.push_back(Describe(record));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "1.000000 ms chip 4: 0xA24D (16 bits) r02 = 0x4D",
                         "1.000000 ms chip 8: 0x2004 (16 bits) cut short",
                         "1.000000 ms chips 4+16: 0xA24D (16 bits) more than one chip select",
                         "1.000000 ms chip 4: no bits cut short",
                         "1.000000 ms no chip: 0x1 (1 bit) clock edge without a chip select",
                         "1.000000 ms chip 16: 0x20044000 (40 bits) too long",
                     }));

    // ClearTrace empties the frame log that SerialFrames returns.
    board.ClearTrace();
    EXPECT_TRUE(board.SerialFrames().empty());
}

TEST_F(BoardSerialPort, OnlyChipSelectsFourEightAndSixteenHaveRegisters) {
    const BoardState state = board.State();
    // 0, the single bits 1, 2 and 32, and the mixes 5 (4|1), 12 (4|8) and 28 (4|8|16) are not one
    // device's select, so each throws std::invalid_argument.
    for (const std::uint32_t bad : {0u, 1u, 2u, 5u, 12u, 28u, 32u}) {
        EXPECT_THROW(state.ChipRegisters(bad), std::invalid_argument) << bad;
    }
    EXPECT_NO_THROW(state.ChipRegisters(chip::kTransmitter));
}

}  // namespace
}  // namespace cvboard
