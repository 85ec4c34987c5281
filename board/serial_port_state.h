// The three devices behind the serial control port (register 0x94), their register files, and what the port's
// decoder has seen. Part of BoardState, so a test or the control panel reads back every value the driver sent.
//
// The devices, by chip select (the port bit that selects them):
//  4  analog converter: the stereo codec of channel group 0 (analog in and out). 16-bit frames: a first byte
//     0b101rrrrr (0xA0 | register, so registers 0-31), then the value. The driver sets its mode (r1), its speed
//     byte (r2: 64, 69 or 74 by rate band; 77 at start) and the left and right input gains (r4, r5).
//  8  digital receiver: the AES3 input with its sample-rate converter. 24-bit frames: the device's write byte
//     0x20, the register (0-255), the value. The driver sets its format (r2, r3), its input select (r4: 0x80 plus
//     8 x input) and its converter (r5).
// 16  digital transmitter: the AES3 output. Frames as the receiver's. Besides its control registers (r4) it holds
//     the 24 channel-status bytes of the output at r32-r55. It shifts them out least significant bit first, so
//     each byte stands there with its bit order reversed: channel-status byte n is ReverseBits(r(32 + n)).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace cvboard {

namespace chip {

constexpr std::uint32_t kConverter = 4;
constexpr std::uint32_t kReceiver = 8;
constexpr std::uint32_t kTransmitter = 16;

}  // namespace chip

// The frame format and register range of one device.
struct ChipInfo {
    std::uint32_t select;    // its chip-select bit in register 0x94
    const char* name;
    std::uint32_t frameBits; // a frame is exactly this long
    std::uint32_t registers; // registers its frame can address
};

inline constexpr std::array<ChipInfo, 3> kChips{{
    {chip::kConverter, "analog converter", 16, 32},
    {chip::kReceiver, "digital receiver", 24, 256},
    {chip::kTransmitter, "digital transmitter", 24, 256},
}};

// The converter's first byte: 0b101 above the register number.
constexpr std::uint32_t kConverterCommand = 0xA0;
constexpr std::uint32_t kConverterCommandMask = 0xE0;
// The receiver's and transmitter's first byte: their write address.
constexpr std::uint32_t kDigitalWriteCommand = 0x20;

// Where the transmitter keeps the output's channel-status bytes.
constexpr std::uint32_t kChannelStatusFirst = 32;
constexpr std::uint32_t kChannelStatusBytes = 24;

constexpr std::size_t kMaxChipRegisters = 256;

// Bit 0 becomes bit 7 and so on: the order the transmitter shifts a channel-status byte out.
constexpr std::uint8_t ReverseBits(std::uint8_t value) {
    std::uint8_t reversed = 0;
    for (int bit = 0; bit < 8; ++bit) {
        reversed = static_cast<std::uint8_t>(reversed << 1 | ((value >> bit) & 1));
    }
    return reversed;
}

// One device's registers since power-up. Registers beyond the device's range stay 0 and never written.
struct ChipRegisterFile {
    std::array<std::uint8_t, kMaxChipRegisters> values{};
    std::array<bool, kMaxChipRegisters> written{};
    std::uint64_t frames = 0; // frames stored since power-up
};

// The decoder between frames and inside one.
struct SerialDecoder {
    std::uint32_t lastPort = 0; // the port's last value: a write that repeats it is no edge
    std::uint32_t selects = 0;  // chip-select bits of the frame being received; 0 between frames
    std::uint32_t bits = 0;     // rising clock edges in this frame
    std::uint32_t data = 0;     // the frame's first 32 bits, first bit most significant
};

// Traffic on the port since the board was made; a power-up reset keeps it, as it keeps the access counts.
struct SerialCounters {
    std::uint64_t frames = 0;          // frames stored into a device
    std::uint64_t multipleSelects = 0; // frames sent with more than one chip select
    std::uint64_t cutShort = 0;        // frames that ended before their last bit
    std::uint64_t tooLong = 0;         // frames with more bits than their device takes
    std::uint64_t badFirstByte = 0;    // frames whose first byte is not the device's write command
    std::uint64_t strayClocks = 0;     // rising clock edges with no chip select

    std::uint64_t Malformed() const { return multipleSelects + cutShort + tooLong + badFirstByte + strayClocks; }
};

struct SerialPortState {
    SerialDecoder decoder;
    std::array<ChipRegisterFile, kChips.size()> chips{};
    SerialCounters counters;

    // The register file of the device on chip select `select` (4, 8 or 16); std::invalid_argument for any other.
    const ChipRegisterFile& Chip(std::uint32_t select) const;
};

// The device description for a chip select, or nullptr when no device answers to it.
const ChipInfo* FindChip(std::uint32_t select);

}  // namespace cvboard
