/*
 * Decodes the bit-by-bit writes to the serial control port into frames for the three devices.
 * Write finds the edges and collects data bits; a change of chip selects calls EndFrame, which has
 * Decode check the frame before the value goes into that device's register file in the shared
 * SerialPortState. Every ended frame, good or bad, is counted and logged through Record into a
 * bounded log. Reset drops the decoder and the register files but keeps counters and log, and
 * Describe turns one log record into a text line.
 */
#include "board/serial_port.h"

#include "board/register_map.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace cvboard {

// Needs an exact match: a combined select such as 12 finds no device.
const ChipInfo* FindChip(std::uint32_t select) {
    for (const ChipInfo& device : kChips) {
        if (device.select == select) return &device;
    }
    return nullptr;
}

const ChipRegisterFile& SerialPortState::Chip(std::uint32_t select) const {
    const ChipInfo* device = FindChip(select);
    if (device == nullptr) {
        throw std::invalid_argument("no device answers to chip select " + std::to_string(select) +
                                    "; the serial port selects 4, 8 and 16");
    }
    // The register files sit in the same order as kChips, so the device's position in kChips
    // indexes its file.
    return chips[static_cast<std::size_t>(device - kChips.data())];
}

const char* FrameOutcomeName(FrameOutcome outcome) {
    switch (outcome) {
    case FrameOutcome::Stored: return "stored";
    case FrameOutcome::MultipleSelects: return "more than one chip select";
    case FrameOutcome::CutShort: return "cut short";
    case FrameOutcome::TooLong: return "too long";
    case FrameOutcome::BadFirstByte: return "wrong first byte";
    case FrameOutcome::StrayClock: return "clock edge without a chip select";
    }
    // Reached only for a value outside the enum, e.g. one cast from a raw byte.
    return "?";
}

std::string Describe(const FrameRecord& record) {
    std::string who;
    if (record.selects == 0) {
        who = "no chip";
    } else {
        for (const ChipInfo& device : kChips) {
            if ((record.selects & device.select) == 0) continue;
            who += who.empty() ? "" : "+";
            who += std::to_string(device.select);
        }
        // Two selects give e.g. "chips 4+8", in kChips order.
        who = (std::popcount(record.selects) > 1 ? "chips " : "chip ") + who;
    }

    char bits[64];
    // One hex digit per 4 bits, rounded up and capped at 32 bits because data holds no more: 24
    // bits give 6 digits, 40 bits give 8.
    const int digits = static_cast<int>((std::min<std::uint32_t>(record.bits, 32) + 3) / 4);
    if (record.bits == 0) {
        std::snprintf(bits, sizeof bits, "no bits");
    } else {
        std::snprintf(bits, sizeof bits, "0x%0*X (%u bit%s)", digits, record.data, record.bits,
                      record.bits == 1 ? "" : "s");
    }

    // Filled only for a stored frame, and printed only then.
    char result[32];
    if (record.outcome == FrameOutcome::Stored) {
        std::snprintf(result, sizeof result, "r%02u = 0x%02X", static_cast<unsigned>(record.reg),
                      static_cast<unsigned>(record.value));
    }
    // at is in nanoseconds; dividing by kMillisecond prints milliseconds with six decimals.
    const double ms = static_cast<double>(record.at) / static_cast<double>(cvclock::kMillisecond);
    char line[192];
    std::snprintf(line, sizeof line, "%.6f ms %s: %s %s", ms, who.c_str(), bits,
                  record.outcome == FrameOutcome::Stored ? result : FrameOutcomeName(record.outcome));
    return line;
}

void SerialPort::Write(std::uint32_t port) {
    SerialDecoder& decoder = state_.decoder;
    // Returning before anything else means the second write of each pair can neither end a frame
    // nor make a clock edge.
    if (port == decoder.lastPort) return;  // the driver's second, identical write
    const std::uint32_t previous = decoder.lastPort;
    decoder.lastPort = port;

    const std::uint32_t selects = port & serial::kSelects;
    // Any change of selects ends the frame held under the old ones, and starts a new one from zero
    // bits; a change to 0 only ends one.
    if (selects != (previous & serial::kSelects)) {
        if (decoder.selects != 0) EndFrame();
        decoder.selects = selects;
        decoder.bits = 0;
        decoder.data = 0;
    }

    // The edge test compares with the value before this write, so a write that changes both the
    // selects and the clock counts the bit in the new frame.
    const bool rising = (port & serial::kClock) != 0 && (previous & serial::kClock) == 0;
    if (!rising) return;
    const std::uint32_t bit = port & serial::kData;
    // A stray edge is logged at once as a one-bit record with no selects; it never becomes part of
    // a frame.
    if (decoder.selects == 0) {
        ++state_.counters.strayClocks;
        log_.Record({services_.Now(), 0, 1, bit, FrameOutcome::StrayClock});
        return;
    }
    // Bits past the 32nd are only counted, which still lets Decode see the frame as too long; the
    // count saturates instead of wrapping to 0.
    if (decoder.bits < 32) decoder.data = decoder.data << 1 | bit;
    if (decoder.bits < std::numeric_limits<std::uint32_t>::max()) ++decoder.bits;
}

void SerialPort::Reset() {
    // A frame in progress counts as cut short however many bits it had; it is logged before the
    // decoder is cleared.
    if (state_.decoder.selects != 0) {
        ++state_.counters.cutShort;
        Record(FrameOutcome::CutShort);
    }
    state_.decoder = SerialDecoder{};
    state_.chips = {};
}

void SerialPort::EndFrame() {
    const std::uint32_t selects = state_.decoder.selects;
    SerialCounters& counters = state_.counters;
    // More than one select is logged undecoded, since FindChip matches single bits only.
    if (std::popcount(selects) > 1) {
        ++counters.multipleSelects;
        Record(FrameOutcome::MultipleSelects);
        return;
    }
    // Here selects is nonzero, has one bit and lies within bits 2 to 4, so it is 4, 8 or 16 and
    // FindChip always finds a device.
    const ChipInfo* device = FindChip(selects);
    std::uint8_t reg = 0;
    std::uint8_t value = 0;
    const FrameOutcome outcome = Decode(*device, reg, value);
    switch (outcome) {
    case FrameOutcome::Stored: {
        ChipRegisterFile& registers = state_.chips[static_cast<std::size_t>(device - kChips.data())];
        // reg is at most 31 for the converter and 255 for the others, so it always falls inside
        // the 256-entry arrays.
        registers.values[reg] = value;
        registers.written[reg] = true;
        ++registers.frames;
        ++counters.frames;
        break;
    }
    case FrameOutcome::CutShort: ++counters.cutShort; break;
    case FrameOutcome::TooLong: ++counters.tooLong; break;
    case FrameOutcome::BadFirstByte: ++counters.badFirstByte; break;
    case FrameOutcome::MultipleSelects:
    case FrameOutcome::StrayClock: break;  // not decoded here
    }
    Record(outcome, reg, value);
}

FrameOutcome SerialPort::Decode(const ChipInfo& device, std::uint8_t& reg, std::uint8_t& value) const {
    const SerialDecoder& decoder = state_.decoder;
    // A frame must have exactly the device's length; a longer one stores nothing, not even a
    // prefix.
    if (decoder.bits < device.frameBits) return FrameOutcome::CutShort;
    if (decoder.bits > device.frameBits) return FrameOutcome::TooLong;

    // The first byte is the top 8 of frameBits: 0xA24D gives 0xA2, which matches 0xA0 under the
    // mask, so register 2 gets 0x4D.
    const std::uint32_t first = decoder.data >> (device.frameBits - 8);
    std::uint32_t number = 0;
    if (device.frameBits == 16) {
        // The converter: the register number sits in the low bits of the command byte.
        if ((first & kConverterCommandMask) != kConverterCommand) return FrameOutcome::BadFirstByte;
        number = first & ~kConverterCommandMask;
    } else {
        if (first != kDigitalWriteCommand) return FrameOutcome::BadFirstByte;
        // Receiver and transmitter frames carry the register in their middle byte.
        number = (decoder.data >> 8) & 0xFF;
    }
    reg = static_cast<std::uint8_t>(number);
    value = static_cast<std::uint8_t>(decoder.data & 0xFF);
    return FrameOutcome::Stored;
}

void SerialPort::Record(FrameOutcome outcome, std::uint8_t reg, std::uint8_t value) {
    const SerialDecoder& decoder = state_.decoder;
    // Logs the decoder's state before Write or Reset clears it.
    log_.Record({services_.Now(), decoder.selects, decoder.bits, decoder.data, outcome, reg, value});
}

}  // namespace cvboard
