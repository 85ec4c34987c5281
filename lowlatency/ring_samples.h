// The cards' ring words: a 24-bit two's-complement sample in bits 0-23; the card ignores bits 24-31 of what it
// plays and writes them as 0 with what it records.
#pragma once

#include <cstdint>

namespace cvasio {

constexpr std::int32_t SampleOfWord(std::int32_t word) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(word) << 8) >> 8;
}
constexpr std::int32_t WordOfSample(std::int32_t sample) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(sample) & 0x00FFFFFFu);
}

static_assert(SampleOfWord(0x00FFFFFF) == -1 && WordOfSample(-1) == 0x00FFFFFF);

}  // namespace cvasio
