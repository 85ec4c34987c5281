// How one fuzz input becomes a short script of requests. The bytes are read front to back, so a hand-made seed
// reads like the script it is; a script that runs out of bytes reads zeros and ends. Codes, lengths and
// command numbers are drawn mostly from the card request table and the command tables, so random bytes reach
// the handlers instead of dying at the first length check.
#pragma once

#include "os/clock/clock.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvelmk::fuzz {

// The longest buffer a script asks for (above the control panel's 12608-byte command responses).
inline constexpr std::uint32_t kMaxLength = 16384;

struct Op {
    enum class Kind { Open, Close, DeviceControl, Read, Write, Advance, MeterEcho, KsProperty, PinCreate };
    Kind kind = Kind::Advance;
    std::uint8_t target = 0;   // Open: which device
    std::uint8_t variant = 0;  // Open: which card and which calling process
    std::size_t slot = 0;      // Close and requests: which of the open files (modulo their count)
    std::uint32_t code = 0;          // DeviceControl
    std::uint32_t outputLength = 0;  // DeviceControl, Read
    std::vector<std::uint8_t> data;  // DeviceControl input, Write data
    cvclock::Nanos advance = 0;      // Advance
    // MeterEcho: the last meter block a card answered in this input goes back (with `code`, one of the meter
    // requests) to the open file `slot`, with these bytes changed: (offset, value xor'ed in).
    std::vector<std::pair<std::uint16_t, std::uint8_t>> edits;
    // KsProperty: the output buffer's first bytes (a set's value, e.g. a KS state); the rest is the sentinel.
    std::vector<std::uint8_t> value;
    // KsProperty: the request's flags; PinCreate: the pin id's KSPIN_CONNECT and data format are in `data`.
    std::uint32_t ksFlags = 0;
    // DeviceControl on the Asio device: what the session puts into the input from the answers it saw (bits of
    // kAsioFill...).
    std::uint8_t asioFill = 0;
};

// An Asio command's input gets: the handle its file's client was given (at 0), the handle of another file's
// client instead, channel handles from the last shared info block (at 40, as many as the count at 36 asks and
// fit), the file's shared info block address (at 8).
inline constexpr std::uint8_t kAsioFillHandle = 1;
inline constexpr std::uint8_t kAsioFillOtherHandle = 2;
inline constexpr std::uint8_t kAsioFillChannels = 4;
inline constexpr std::uint8_t kAsioFillInfoAddress = 8;

// Script layout, one op after the other:
//   op byte below 0xE0, % 16: 0-1 open, 2 close, 3-10 device control, 11 meter echo, 12 read, 13 write,
//   14-15 advance; op byte 0xE0-0xF7: KS property, 0xF8-0xFF: pin create (on a filter's file)
//   open:    target (% 16; 8-15 a wave filter's interface link), variant
//   KS property: slot, property choice, flags choice, pin id choice, output length choice, value byte (a set's
//            first value word), extra choice (0-127 a client range list, else raw bytes: fill count, bytes)
//   pin create: slot, pin id, format choice bytes (see PinCreateOp)
//   close:   slot
//   control: slot, code choice, output length choice, input length choice, input (see ReadInput); a code
//            choice of 208-223 is an Asio command: command byte (% 32), method byte (% 4), fill byte (kAsioFill
//            bits), and the lengths default to the command's least sizes
//   read:    slot, length choice
//   write:   slot, length choice, data
//   advance: milliseconds % 64
//   meter echo: slot, meter code choice, edit count % 4, then per edit: offset (16 bits), xor byte
class ScriptReader {
public:
    explicit ScriptReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool Done() const { return pos_ >= bytes_.size(); }
    Op NextOp();

private:
    std::uint8_t Byte();
    std::uint16_t U16();
    std::uint32_t U32();
    std::uint32_t Code();
    // `tableLength` is the length the request table asks for (0 when it fixes none).
    std::uint32_t Length(std::uint32_t tableLength);
    // `count` bytes: a command number first for command codes, then up to `count` script bytes (as many as a
    // 16-bit fill count says), zeros after them.
    std::vector<std::uint8_t> Input(std::uint32_t code, std::uint32_t count);
    Op KsPropertyOp();
    Op PinCreateOp();
    // A KSMULTIPLE_ITEM with one audio data range, its fields from the script.
    std::vector<std::uint8_t> ClientRangeList();
    // A data format (KSDATAFORMAT and a wave format) with sizes and fields from the script.
    std::vector<std::uint8_t> DataFormat();

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    // Set by Code() for an Asio command: its fill bits and least sizes.
    std::uint8_t asioFill_ = 0;
    std::uint32_t asioMinInput_ = 0;
    std::uint32_t asioMinOutput_ = 0;
    bool asio_ = false;
};

}  // namespace corvelmk::fuzz
