// The events a card reports to user mode on its device: a custom device notification whose GUID is
// kCardEventGuid and whose data is 8 bytes, u32 code then u32 value (little-endian):
//   kCardEventClockMode (0x40003): the card's clock mode changed; value: the clock mode 1-5
//   kCardEventRate (0x40004): the rate of the card's clock changed; value: the rate in Hz
// A client that opened the card's interface receives them from the moment it first waits for one (see the
// machine's event wait in host/device_wire.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace cvwire {

// {3C5E9B70-8D21-4F6A-B4E2-7A19C0D5E863}, as its 16 bytes in memory (Data1-3 little-endian).
inline constexpr std::array<std::uint8_t, 16> kCardEventGuid = {0x70, 0x9B, 0x5E, 0x3C, 0x21, 0x8D, 0x6A, 0x4F,
                                                                0xB4, 0xE2, 0x7A, 0x19, 0xC0, 0xD5, 0xE8, 0x63};
inline constexpr std::uint32_t kCardEventClockMode = 0x40003;
inline constexpr std::uint32_t kCardEventRate = 0x40004;
inline constexpr std::size_t kCardEventDataBytes = 8;

struct CardEvent {
    std::uint32_t code = 0;
    std::uint32_t value = 0;
};

constexpr std::array<std::uint8_t, kCardEventDataBytes> EncodeCardEvent(const CardEvent& event) {
    std::array<std::uint8_t, kCardEventDataBytes> bytes{};
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(event.code >> (8 * i));
        bytes[4 + i] = static_cast<std::uint8_t>(event.value >> (8 * i));
    }
    return bytes;
}

// nullopt unless the data is exactly one event.
constexpr std::optional<CardEvent> DecodeCardEvent(std::span<const std::uint8_t> data) {
    if (data.size() != kCardEventDataBytes) return std::nullopt;
    CardEvent event;
    for (int i = 0; i < 4; ++i) {
        event.code |= static_cast<std::uint32_t>(data[i]) << (8 * i);
        event.value |= static_cast<std::uint32_t>(data[4 + i]) << (8 * i);
    }
    return event;
}

}  // namespace cvwire
