// The on-board mixer's words as the card reads them: the 256 table entries the driver writes through 0xB0, 0xB4
// and 0xB8 (a coefficient and a route word each), the 64 level words read at 0x90 and the clip flags of 0x84.
// The mixer (mixer.h), the register side (mixer_registers.h) and the text view follow this header and nothing
// else.
//
// Every frame the card runs the table in index order with one wide accumulator, the "row under way":
//
//   route word   bits 12-15 channel (0-15), bits 8-11 kind, bits 0-7 destination byte
//   kind         4 playback channel, 15 hardware input channel, 2 mix result channel; any other kind has no
//                source and contributes silence
//   coefficient  unsigned, 8192 = unity: the factor is coefficient / 8192, from 0 to 7.9999
//   destination  byte 0x00: accumulate, acc += source x coefficient. Otherwise bits 5-7 give a number n and
//                bits 0-4 a function:
//                0x0F  accumulate, then the row ends: mix result channel 2n <- Round(acc); acc <- 0
//                0x1F  the same into mix result channel 2n + 1
//                0x0B  output n left <- Round(source x coefficient); acc is left alone
//                0x1B  output n right, the same
//                0x02, 0x0C  accumulate, then the row ends with its result discarded; acc <- 0
//                any other byte: the entry is ignored
//
// Round(x) is sat24((x + 4096) >> 13) with an arithmetic shift: the product keeps its 13 fraction bits until
// the one rounding, half up, and only the stored result saturates to 24 bits. The accumulator is 64 bits wide,
// so no sum of 256 products overflows it; it starts every frame at 0, and what no row end closes by the last
// entry is dropped.
//
// Within a frame: a mix result channel reads 0 until an entry ends a row into it, then the value that row end
// stored, so an entry sees only the mix results of rows ended before it (an entry that ends a row into the
// channel it reads sees the previous value). An output side no entry writes carries silence; when two entries
// write one side the later wins. A card at power-up (every entry 0) therefore plays silence on every output.
//
// Checking a real card's behaviour against this header: with a loopback cable from an output to an input, write one
// entry at a time over a table of zeros and measure the recorded input: a playback channel to an output side at
// 8192, 4096 and 16384 shows the factor and the rounding; a row of two playback channels ended into a mix
// channel, and that mix channel sent to an output, shows the row order and where a row's result becomes
// visible; coefficients that push a sum past full scale show where saturation happens. For the level words,
// play a full-scale sine into an input and read its level word (0xFFFF) twice: the second read, before new
// audio, answers 0. The clip flags show on 0x84 after the same sine and are gone on the next read.
#pragma once

#include <algorithm>
#include <cstdint>

namespace cvboard::mixerword {

constexpr int kEntries = 256;
constexpr int kChannels = 16;      // of each source kind, and the mix result channels
constexpr int kOutputSides = 16;   // output o left is side 2o, right side 2o + 1

// --- 0xB0, 0xB4, 0xB8: the table --------------------------------------------------------------------------
// 0xB0 write: the entry index (bits 0-7). 0xB4 write: the coefficient (bits 0-15), latched. 0xB8 write: the
// route word (bits 0-15); the entry at the index takes the latched coefficient and this route word, and the
// index steps by one, from 255 to 0. A bulk write is 0xB0 <- 0 once, then 256 pairs of 0xB4 and 0xB8.
constexpr std::uint32_t kIndexMask = 0xFF;
constexpr std::uint32_t kWordMask = 0xFFFF;

// --- the route word ----------------------------------------------------------------------------------------
constexpr std::uint32_t kKindPlayback = 4;
constexpr std::uint32_t kKindInput = 15;
constexpr std::uint32_t kKindMix = 2;

enum class Source { None, Playback, Input, Mix };

constexpr int RouteChannel(std::uint16_t route) { return route >> 12; }
constexpr std::uint32_t RouteKind(std::uint16_t route) { return (route >> 8) & 0xFu; }
constexpr std::uint8_t RouteDestination(std::uint16_t route) { return static_cast<std::uint8_t>(route & 0xFFu); }

constexpr Source RouteSource(std::uint16_t route) {
    switch (RouteKind(route)) {
    case kKindPlayback:
        return Source::Playback;
    case kKindInput:
        return Source::Input;
    case kKindMix:
        return Source::Mix;
    default:
        return Source::None;
    }
}

constexpr std::uint16_t Route(std::uint32_t kind, int channel, std::uint8_t destination) {
    return static_cast<std::uint16_t>((static_cast<std::uint32_t>(channel) << 12) | (kind << 8) | destination);
}

// --- the destination byte ----------------------------------------------------------------------------------
constexpr std::uint8_t kAccumulate = 0x00;
constexpr std::uint8_t kEndIntoEvenMix = 0x0F;
constexpr std::uint8_t kEndIntoOddMix = 0x1F;
constexpr std::uint8_t kOutputLeft = 0x0B;
constexpr std::uint8_t kOutputRight = 0x1B;
constexpr std::uint8_t kEndUnused = 0x02;
constexpr std::uint8_t kEndUnusedToo = 0x0C;

enum class Action {
    Accumulate,   // acc += source x coefficient
    EndIntoMix,   // ... then mix result channel `target` <- Round(acc), acc <- 0
    EndUnused,    // ... then acc <- 0
    Output,       // output side `target` <- Round(source x coefficient)
    Ignored,
};

struct Destination {
    Action action = Action::Ignored;
    int target = 0;  // the mix result channel or the output side

    constexpr bool operator==(const Destination&) const = default;
};

constexpr std::uint8_t DestinationByte(int n, std::uint8_t function) {
    return static_cast<std::uint8_t>((n << 5) | function);
}

// The byte that sends an entry to output side `side` (output side / 2, left when even).
constexpr std::uint8_t OutputByte(int side) {
    return DestinationByte(side / 2, side % 2 == 0 ? kOutputLeft : kOutputRight);
}
// The byte that ends a row into mix result channel `channel`.
constexpr std::uint8_t EndIntoMixByte(int channel) {
    return DestinationByte(channel / 2, channel % 2 == 0 ? kEndIntoEvenMix : kEndIntoOddMix);
}

constexpr Destination Decode(std::uint8_t byte) {
    if (byte == kAccumulate) return {Action::Accumulate, 0};
    const int n = byte >> 5;
    switch (byte & 0x1F) {
    case kEndIntoEvenMix:
        return {Action::EndIntoMix, 2 * n};
    case kEndIntoOddMix:
        return {Action::EndIntoMix, 2 * n + 1};
    case kOutputLeft:
        return {Action::Output, 2 * n};
    case kOutputRight:
        return {Action::Output, 2 * n + 1};
    case kEndUnused:
    case kEndUnusedToo:
        return {Action::EndUnused, 0};
    default:
        return {Action::Ignored, 0};
    }
}

// --- the coefficient and the arithmetic ---------------------------------------------------------------------
constexpr std::uint32_t kUnity = 8192;
constexpr int kFractionBits = 13;
constexpr std::int64_t kHalf = std::int64_t{1} << (kFractionBits - 1);
constexpr std::int32_t kFullScale = (1 << 23) - 1;
constexpr std::int32_t kNegativeFullScale = -(1 << 23);

constexpr std::int32_t Round(std::int64_t scaled) {
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>((scaled + kHalf) >> kFractionBits, kNegativeFullScale, kFullScale));
}

// --- 0xBC and 0x90: the level words -------------------------------------------------------------------------
// 0xBC selects a word (bits 0-5); a read of 0x90 answers it in bits 0-15 and clears it. Each word holds the
// peak of its channel since its last read: min(|sample| >> 7, 0xFFFF), so full scale reads 0xFFFF.
constexpr int kLevelWords = 64;
constexpr std::uint32_t kLevelIndexMask = 0x3F;
constexpr int kLevelPlayback = 0;   // 0-15: playback channels as the mixer hears them (silence unless played)
constexpr int kLevelOutputs = 16;   // 16 + side: output o left at 16 + 2o, right at 17 + 2o
constexpr int kLevelInputs = 32;    // 32-47: hardware input channels
constexpr int kLevelMix = 48;       // 48-63: mix result channels, every value a row end stores

constexpr std::uint16_t LevelOfPeak(std::uint32_t peak) {
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(peak >> 7, 0xFFFF));
}

// --- 0x84 read: the clip flags -----------------------------------------------------------------------------
// Set when a sample of hardware input channel 0 (bit 13) or 1 (bit 14) reached full scale, either way, since the
// last read of 0x84; that read clears them.
constexpr std::uint32_t kClipInput0 = 1u << 13;
constexpr std::uint32_t kClipInput1 = 1u << 14;
constexpr std::uint32_t kClipFlags = kClipInput0 | kClipInput1;

}  // namespace cvboard::mixerword
