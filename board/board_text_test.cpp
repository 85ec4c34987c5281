/*
 * Checks the card's text views against whole expected strings, compared byte for byte, so a moved
 * column, heading or line order fails a test. Every test uses a card built from the description
 * "4444:09" on a virtual clock with a recording interrupt line. A test first drives the card
 * through register writes, serial-port frames, input sources or clock advances, then formats it.
 * The register test also reads status after formatting, to show that formatting acknowledged
 * nothing.
 */
#include "board/board_text.h"
#include "board/recording_line.h"
#include "board/serial_traffic.h"
#include "os/clock/virtual_clock.h"

#include <gtest/gtest.h>

#include <string>

namespace cvboard {
namespace {

using testing::SendFrame;

// The members are built in declaration order: the line needs the clock and the board needs both,
// so reordering them would hand the board objects that are not yet built.
class BoardText : public ::testing::Test {
protected:
    cvclock::VirtualClock clock;
    testing::RecordingLine line{clock};
    Board board{*BoardDescription::Parse("4444:09").description, clock, line};
};

// The expected table shows where read and written differ. Block size is written 0xFF but reads
// 0xFE. Control is written 0x13 but reads 0x03 because bit 4 is read-only. The TDM claim written
// twice keeps its last value 0x3 with a count of 2. Status reads 0x1 from a raised event yet shows
// "-" and 0 because the driver never wrote it.
TEST_F(BoardText, RegistersShowWhatAReadAnswersAndWhatTheDriverWrote) {
    board.Write32(reg::kDmaBufferAddress, 0x00100000);
    board.Write32(reg::kDmaBlockSize, 0x000000FF);  // the card keeps 0xFE of it
    board.Write32(reg::kModeFlags, 0x2);
    board.Write32(reg::kControl, 0x13);             // bit 4 is read-only
    board.Write32(reg::kTdmClaim, 0x1);
    board.Write32(reg::kTdmClaim, 0x3);
    SendFrame(board, chip::kConverter, 1, 3);       // 68 writes of the port, ending with 0
    // The raised event flag appears only in the status row's read column, not in its written
    // column.
    board.RaiseStatusEvents(0x1);

    EXPECT_EQ(FormatRegisters(board),
              "offset register                 read       written    writes\n"
              "0x000  status                   0x00000001 -          0\n"
              "0x004  dma buffer address       0x00100000 0x00100000 1\n"
              "0x008  record enable            0x00000000 -          0\n"
              "0x00C  play enable              0x00000000 -          0\n"
              "0x010  dma block size           0x000000FE 0x000000FF 1\n"
              "0x080  clock mode               0x00000000 -          0\n"
              "0x084  control                  0x00000003 0x00000013 1\n"
              "0x088  internal generator       0x00000000 -          0\n"
              "0x08C  rate band                0x00000000 -          0\n"
              "0x090  clock select             0x00000000 -          0\n"
              "0x094  serial control port      0x00000000 0x00000000 68\n"
              "0x098  analog ranges            0x00000000 -          0\n"
              "0x09C  firmware port            0x00000000 -          0\n"
              "0x0A0  word clock               0x00000000 -          0\n"
              "0x0A4  frequency counter input  0x00000000 -          0\n"
              "0x0A8  aes masks                0x00000000 -          0\n"
              "0x0AC  mode flags               0x00000002 0x00000002 1\n"
              "0x0B0  mixer index              0x00000000 -          0\n"
              "0x0B4  mixer coefficient        0x00000000 -          0\n"
              "0x0B8  mixer route              0x00000000 -          0\n"
              "0x0BC  level index              0x00000000 -          0\n"
              "0x0C0  tdm claim                0x00000003 0x00000003 2\n"
              "0x0C4  bus flags                0x00000000 -          0\n"
              "0x0C8  period counter input     0x00000000 -          0\n"
              "0x0CC  spare                    0x00000000 -          0\n");

    // Looking is not reading: the event flag still waits for the driver's status read.
    EXPECT_EQ(board.Read32(reg::kStatus) & status::kEventFlags, 0x1u);
}

// The receiver's frames go out as registers 4, 2, 3 but are listed in ascending order. Values
// print in hex (77 as 0x4D, 67 as 0x43) and register numbers in decimal (r32). The per-chip frame
// counts 2, 3 and 2 add up to the port's 7.
TEST_F(BoardText, ChipsListWrittenRegistersInOrderAndThePortsTraffic) {
    // The analog and digital set-up of a hardware start, the receiver's registers out of order.
    SendFrame(board, chip::kConverter, 1, 3);
    SendFrame(board, chip::kConverter, 2, 77);
    SendFrame(board, chip::kReceiver, 4, 128);
    SendFrame(board, chip::kTransmitter, 4, 64);
    SendFrame(board, chip::kTransmitter, 32, 0x82);
    SendFrame(board, chip::kReceiver, 2, 7);
    SendFrame(board, chip::kReceiver, 3, 67);
    // The selection counts as cut short but not as a frame, so the port still shows 7 frames and
    // the converter still shows 2.
    testing::WritePort(board, {4, 0});  // a selection with no data: cut short

    EXPECT_EQ(FormatChips(board),
              "chip 4: analog converter, frames 2\n"
              "  r01 = 0x03\n"
              "  r02 = 0x4D\n"
              "chip 8: digital receiver, frames 3\n"
              "  r02 = 0x07\n"
              "  r03 = 0x43\n"
              "  r04 = 0x80\n"
              "chip 16: digital transmitter, frames 2\n"
              "  r04 = 0x40\n"
              "  r32 = 0x82\n"
              "serial port: frames 7, more than one chip select 0, cut short 1, too long 0, wrong first byte 0, "
              "stray clock 0\n");
}

// Every chip heading appears even with no frames, and a chip with no writes gets no register
// lines.
TEST_F(BoardText, ChipsOfAFreshCardShowOnlyTheirHeadings) {
    EXPECT_EQ(FormatChips(board),
              "chip 4: analog converter, frames 0\n"
              "chip 8: digital receiver, frames 0\n"
              "chip 16: digital transmitter, frames 0\n"
              "serial port: frames 0, more than one chip select 0, cut short 0, too long 0, wrong first byte 0, "
              "stray clock 0\n");
}

}  // namespace
}  // namespace cvboard

namespace cvboard {
namespace {

// With no bus memory, each half fails once for play and once for record. Three halves therefore
// give 6 bus errors, the last at the programmed buffer address. Inputs left unset show as silence,
// and set ones show their spec text.
TEST_F(BoardText, AudioShowsTheEngineWhatMovedAndEveryInputsSource) {
    board.SetSampleRate(48000);
    std::string error;
    ASSERT_TRUE(board.SetInputSource(2, *InputSourceSpec::Parse("tone:440").source, error));
    ASSERT_TRUE(board.SetInputSource(7, *InputSourceSpec::Parse("cable:2").source, error));
    // No bus memory: the two enabled channels fail on every half.
    board.Write32(reg::kDmaBlockSize, 2);
    board.Write32(reg::kDmaBufferAddress, 0x00100000);
    board.Write32(reg::kPlayEnable, 0x1);
    board.Write32(reg::kRecordEnable, 0x1);
    // Setting the DMA enable and run bits together is what makes the engine line read "running,
    // run bit set".
    board.Write32(reg::kControl, control::kDmaEnable | control::kRun);
    // 333,334 ns is one half of the 32-frame ring at 48000 Hz, rounded up: 16 / 48000 s is
    // 333,333.3 ns. Waiting past both start delays plus three of these gives exactly 3 halves.
    clock.advanceTo(kDmaSpinUpDelay + kStartInterruptDelay + 3 * 333'334);

    EXPECT_EQ(FormatAudio(board),
              "engine: running, run bit set, 48000 Hz, ring 32 frames\n"
              "halves 3 (run bit clear 0, not moved 0), play reads 0, record writes 0, bus errors 6 "
              "(last at 0x00100000)\n"
              "halves without an interrupt 0, missed per pair: none\n"
              "input 0: silence\n"
              "input 1: silence\n"
              "input 2: tone:440\n"
              "input 3: silence\n"
              "input 4: silence\n"
              "input 5: silence\n"
              "input 6: silence\n"
              "input 7: cable:2\n");
}

}  // namespace
}  // namespace cvboard
