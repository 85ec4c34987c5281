// The decoder of the serial control port (register 0x94). The driver drives the port bit by bit: with one chip
// select held it writes each data bit with the clock low, then again with the clock high, and writes 0 between
// frames. On every rising clock edge the decoder takes the data bit; when the chip selects change (0 included)
// the frame has ended and, if it is whole and well formed, its value goes into the selected device's register.
//
// Only a change is an edge: the driver writes every value twice, and the second write changes nothing. Bad
// traffic (more than one chip select, a frame too short or too long, a wrong first byte, a clock edge with no
// device selected) is counted and logged, and never stores any part of a value.
#pragma once

#include "board/board_services.h"
#include "board/bounded_log.h"
#include "board/serial_port_state.h"
#include "os/clock/clock.h"

#include <cstdint>
#include <string>
#include <vector>

namespace cvboard {

enum class FrameOutcome : std::uint8_t {
    Stored,
    MultipleSelects,
    CutShort,
    TooLong,
    BadFirstByte,
    StrayClock, // a single rising clock edge with no chip select, not a frame
};

const char* FrameOutcomeName(FrameOutcome outcome);

// One frame as the port saw it, recorded when it ended.
struct FrameRecord {
    cvclock::Nanos at = 0;
    std::uint32_t selects = 0; // chip-select bits held during the frame; 0 for a stray clock
    std::uint32_t bits = 0;    // rising clock edges counted
    std::uint32_t data = 0;    // the first 32 of them, the first bit most significant
    FrameOutcome outcome = FrameOutcome::Stored;
    std::uint8_t reg = 0;      // where the value went (Stored only)
    std::uint8_t value = 0;

    bool operator==(const FrameRecord&) const = default;
};

// One line for logs, e.g. "0.068000 ms chip 4: 0xA24D (16 bits) r02 = 0x4D" or
// "0.010000 ms chip 8: 0x2004 (16 bits) cut short".
std::string Describe(const FrameRecord& record);

// How many frame records the port keeps.
constexpr std::size_t kFrameLogCapacity = 1024;

class SerialPort {
public:
    SerialPort(SerialPortState& state, BoardServices& services) : state_(state), services_(services) {}
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Every value written to register 0x94.
    void Write(std::uint32_t port);

    // Power-up: the devices' registers return to 0 and a frame in progress is lost (counted as cut short). The
    // counters and the log keep their history.
    void Reset();

    std::vector<FrameRecord> Frames() const { return log_.Entries(); }
    std::uint64_t DroppedFrames() const { return log_.Dropped(); }
    void ClearFrames() { log_.Clear(); }

private:
    void EndFrame();
    FrameOutcome Decode(const ChipInfo& device, std::uint8_t& reg, std::uint8_t& value) const;
    void Record(FrameOutcome outcome, std::uint8_t reg = 0, std::uint8_t value = 0);

    SerialPortState& state_;
    BoardServices& services_;
    BoundedLog<FrameRecord> log_{kFrameLogCapacity};
};

}  // namespace cvboard
