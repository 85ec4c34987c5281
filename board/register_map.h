// The card's register window: offsets and bit meanings that the FPGA firmware fixes. All registers are 32 bits
// wide and 32-bit aligned; the window is one PCI memory resource.
#pragma once

#include <cstdint>

namespace cvboard {

// Length of the memory window in bytes, as the board reports it in its PCI memory resource.
constexpr std::uint32_t kWindowLength = 4096;
constexpr std::uint32_t kWindowWords = kWindowLength / 4;

// What a read outside the window or at an unaligned offset answers: an access nobody decodes reads all ones.
constexpr std::uint32_t kUndecodedRead = 0xFFFFFFFF;

namespace reg {

constexpr std::uint32_t kStatus = 0x00;           // read: status and interrupt cause
constexpr std::uint32_t kDmaBufferAddress = 0x04; // bus address of the DMA common buffer (low 32 bits)
constexpr std::uint32_t kRecordEnable = 0x08;     // record channel enables, two bits per pair
constexpr std::uint32_t kPlayEnable = 0x0C;       // play channel enables, two bits per pair
constexpr std::uint32_t kDmaBlockSize = 0x10;     // ring length in units of 16 frames (even values)

constexpr std::uint32_t kClockMode = 0x80;        // bits 0-1: clock speed mode
constexpr std::uint32_t kControl = 0x84;          // write: run, DMA enable; read: also status lines
constexpr std::uint32_t kGenerator = 0x88;        // write: internal clock generator word; read: rate counter
constexpr std::uint32_t kRateBand = 0x8C;         // bits 0-2: converter rate band
constexpr std::uint32_t kClockSelect = 0x90;      // write: clock selection; read: mixer level data
constexpr std::uint32_t kSerialPort = 0x94;       // write: serial control port; read: period counter
constexpr std::uint32_t kAnalogRanges = 0x98;     // input gain range, output level range
constexpr std::uint32_t kFirmwarePort = 0x9C;     // firmware configuration port, driven bit by bit
constexpr std::uint32_t kWordClock = 0xA0;        // bit 0: word clock termination
constexpr std::uint32_t kFrequencyInput = 0xA4;   // input of the frequency counter
constexpr std::uint32_t kAesMasks = 0xA8;         // AES input converter and lock masks
constexpr std::uint32_t kModeFlags = 0xAC;        // bit 1: hardware started; bit 3: DMA loopback
constexpr std::uint32_t kMixerIndex = 0xB0;       // mixer table entry index
constexpr std::uint32_t kMixerCoefficient = 0xB4; // mixer table coefficient word
constexpr std::uint32_t kMixerRoute = 0xB8;       // mixer table route word (steps the entry index)
constexpr std::uint32_t kLevelIndex = 0xBC;       // index of the mixer level word read at 0x90
constexpr std::uint32_t kTdmClaim = 0xC0;         // bit n: the card owns TDM channel n
constexpr std::uint32_t kBusFlags = 0xC4;         // bits 0-1: engine bits; bit 2: SyncBus master
constexpr std::uint32_t kPeriodInput = 0xC8;      // input of the period counter
constexpr std::uint32_t kSpare = 0xCC;            // last register of the control block; no function yet

}  // namespace reg

namespace status {

constexpr std::uint32_t kEventFlags = 0x0000000F; // bits 0-3: event flags, cleared by the status read
constexpr std::uint32_t kDmaStarted = 1u << 4;    // the DMA engine has spun up on its buffer
constexpr std::uint32_t kBlock = 1u << 11;        // block interrupt: the engine finished half of the ring
constexpr std::uint32_t kHalf = 1u << 12;         // which half of the ring the last block interrupt reports
constexpr std::uint32_t kEvent13 = 1u << 13;      // a further event flag, cleared by the status read
constexpr std::uint32_t kStart = 1u << 14;        // start interrupt: the first interrupt after DMA enable

// Bits that a status read acknowledges. The interrupt routine only reads the register, so the read is the
// acknowledgement; bit 4 and bit 12 are state, not causes, and stay.
constexpr std::uint32_t kClearedByRead = kEventFlags | kBlock | kEvent13 | kStart;

// Causes that drive the interrupt line: exactly those the interrupt routine claims. The event flags ride along
// with them; on their own they would raise an interrupt the routine disowns, and a level line would never drop.
constexpr std::uint32_t kLineCauses = kBlock | kStart;

// The event flag that the status fault holds at 1.
constexpr std::uint32_t kStuckByFault = 1u << 2;

}  // namespace status

namespace control {

constexpr std::uint32_t kRun = 1u << 0;              // transfer audio through the ring
constexpr std::uint32_t kDmaEnable = 1u << 1;        // run the DMA engine and its interrupts
constexpr std::uint32_t kWritable = kRun | kDmaEnable;
constexpr std::uint32_t kFirmwareReadback = 1u << 4; // read: the firmware configuration port's read-back line
// Read: bits 13 and 14 are the mixer's clip flags, cleared by the read (mixer/mixer_words.h).

}  // namespace control

namespace serial {

// Register 0x94 drives the three devices' serial interface directly, one bit per write.
constexpr std::uint32_t kData = 1u << 0;
constexpr std::uint32_t kClock = 1u << 1;   // the selected device samples the data bit on the rising edge
constexpr std::uint32_t kSelects = 0x1C;    // bits 2, 3 and 4: one chip select per device (serial_port_state.h)

}  // namespace serial

// Register 0x10 counts the ring in units of 16 frames; the engine ignores bit 0 and everything above bit 8.
constexpr std::uint32_t kBlockSizeMask = 0x1FE;
constexpr std::uint32_t kFramesPerBlockUnit = 16;

}  // namespace cvboard
