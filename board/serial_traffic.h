// Test helper: the port writes of register 0x94 that send serial frames the way the driver does, so tests can
// send well-formed frames and build malformed traffic from the same pieces.
#pragma once

#include "board/board.h"
#include "board/register_map.h"

#include <cstdint>
#include <vector>

namespace cvboard::testing {

// The bits of `frame` (its low `bits` bits, first bit most significant) with the chip selects held: per bit
// the data with the clock low, then the same with the clock high; every write issued `repeat` times.
inline std::vector<std::uint32_t> BitWrites(std::uint32_t selects, std::uint64_t frame, unsigned bits,
                                            unsigned repeat = 2) {
    std::vector<std::uint32_t> writes;
    for (unsigned i = bits; i-- > 0;) {
        const std::uint32_t low = selects | static_cast<std::uint32_t>((frame >> i) & serial::kData);
        for (const std::uint32_t port : {low, low | serial::kClock}) writes.insert(writes.end(), repeat, port);
    }
    return writes;
}

// A whole frame: the port written 0 before the first and after the last bit.
inline std::vector<std::uint32_t> FrameWrites(std::uint32_t selects, std::uint64_t frame, unsigned bits,
                                              unsigned repeat = 2) {
    std::vector<std::uint32_t> writes(repeat, 0);
    const std::vector<std::uint32_t> body = BitWrites(selects, frame, bits, repeat);
    writes.insert(writes.end(), body.begin(), body.end());
    writes.insert(writes.end(), repeat, 0);
    return writes;
}

inline std::vector<std::uint32_t> Join(std::vector<std::uint32_t> first, const std::vector<std::uint32_t>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

inline void WritePort(Board& board, const std::vector<std::uint32_t>& writes) {
    for (const std::uint32_t port : writes) board.Write32(reg::kSerialPort, port);
}

// The driver's frame to one device: 16 bits 0xA0|reg, value to the converter; 24 bits 0x20, reg, value to the
// receiver and the transmitter.
inline void SendFrame(Board& board, std::uint32_t chip, std::uint8_t reg, std::uint8_t value) {
    if (chip == 4) {
        WritePort(board, FrameWrites(chip, (0xA0u | reg) << 8 | value, 16));
    } else {
        WritePort(board, FrameWrites(chip, 0x20u << 16 | static_cast<std::uint32_t>(reg) << 8 | value, 24));
    }
}

}  // namespace cvboard::testing
