// What a card can work with, field by field of its configuration block. The card keeps whatever word it is given
// (the block travels whole and the panel may rely on getting it back), so these rules do not refuse anything:
// tools show a value outside them as out of range, and warn when one is set.
#pragma once

#include "shared/config_block.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace cvwire {

// The widest rate window of any of the card's interfaces, in Hz.
inline constexpr std::uint32_t kCardRateMin = 1800;
inline constexpr std::uint32_t kCardRateMax = 272000;
// The DMA ring's length per channel area is 16 x ("DmaNumBlocks" & 0x1FE) frames, and its 64 channel areas of
// 32-bit words must fit the card's 1 MiB DMA buffer.
inline constexpr std::uint32_t kDmaNumBlocksMask = 0x1FE;
inline constexpr std::uint32_t kDmaNumBlocksFitting = 256;

// Why the field's value cannot work on the card, in a few words; nothing when it can.
constexpr std::optional<std::string_view> ConfigValueProblem(const ConfigBlock& block, const ConfigField& field) {
    const std::uint32_t v = block.get(field);
    const auto is = [&field](const ConfigField& other) { return field.offset == other.offset; };
    const auto clockSource = [v]() -> std::optional<std::string_view> {
        if (v > 4) return "is not a clock source (0-4)";
        return std::nullopt;
    };
    if (is(cfg::kClockMode) && (v < 1 || v > 5)) return "is not a clock mode (1-5)";
    if (is(cfg::kRestrictedRateMin) || is(cfg::kRestrictedRateMax) || is(cfg::kDefaultRate)) {
        if (v < kCardRateMin || v > kCardRateMax) return "lies outside the card's rates (1800-272000 Hz)";
    }
    if (is(cfg::kRestrictedRateMin) && v > block.get(cfg::kRestrictedRateMax)) return "lies above RestrictedRateMax";
    if (is(cfg::kDefaultRate)) {
        if (v < block.get(cfg::kRestrictedRateMin)) return "lies below RestrictedRateMin";
        if (v > block.get(cfg::kRestrictedRateMax)) return "lies above RestrictedRateMax";
    }
    if (is(cfg::kSyncBusClock) || is(cfg::kPrefCsrc) || is(cfg::kAsioDefClkSrc) || is(cfg::kGsifDefClkSrc)) {
        return clockSource();
    }
    if (is(cfg::kClockSwitchMode) && v > 2) return "is not a clock switch mode (0-2)";
    if (is(cfg::kStartStopMode) && v > 2) return "is not a start/stop mode (0-2)";
    if (is(cfg::kWcMode) && (v < 1 || v > 6)) return "is not a word-clock mode (1-6)";
    if (is(cfg::kDmaNumBlocks)) {
        const std::uint32_t used = v & kDmaNumBlocksMask;
        if (used == 0) return "gives no DMA ring (the card uses the value & 0x1FE, which is 0)";
        if (used > kDmaNumBlocksFitting) {
            return "gives a DMA ring too long for the card's 1 MiB buffer (the card uses the value & 0x1FE, at most "
                   "256 fits): no channel pair can open";
        }
        if (used != v) return "has bits the card ignores (it uses the value & 0x1FE)";
    }
    return std::nullopt;
}

}  // namespace cvwire
