// The serial control port (register 0x94) through which the converter and receiver chips on the board are
// programmed. Bit 0 carries data, bit 1 is the clock, bits 2-4 select one of three chips. Frames go MSB first;
// each bit is written with the clock low, then high, and every write is issued twice; the port is written 0
// before the first and after the last bit. The card's hardware lock is held for the whole frame.
#pragma once

#include "driver/core/context/card_context.h"

namespace corvelmk {

constexpr ULONG kSerialData = 1u << 0;
constexpr ULONG kSerialClock = 1u << 1;
constexpr ULONG kChipSelect4 = 4;   // 16-bit frames: 0xA0 | register, value
constexpr ULONG kChipSelect8 = 8;   // 24-bit frames: 0x20, register, value
constexpr ULONG kChipSelect16 = 16; // 24-bit frames; written through the per-pair cache

// Register numbers of the chip on select 16 that the cache covers are sent as register 32 + r.
constexpr ULONG kChip16CachedRegisterBase = 32;

// Sends one frame. kCardBadArgument (nothing sent) for an unknown chip select, a register that does not fit
// the frame (chip 4: 0-31, else 0-255) or a value above 255;
// kCardNoContext when the context has no hardware lock; kCardGood otherwise.
int SendSerialFrame(CardContext& context, ULONG chipSelect, ULONG reg, ULONG value);

// Writes register r (0-31) of the chip on select 16 for an output pair through the pair's cache: sent, bit
// reversed, to register 32 + r only when it differs from the cached byte. kCardBadArgument for r or value out
// of range; kCardGood otherwise (also when nothing had to be sent).
int WriteChip16Cached(CardContext& context, ChannelPair& pair, ULONG reg, ULONG value);

// The byte with its bit order reversed (bit 0 becomes bit 7).
constexpr UCHAR ReverseBits(UCHAR value) {
    UCHAR result = 0;
    for (int bit = 0; bit < 8; ++bit) {
        if (value & (1u << bit)) result = static_cast<UCHAR>(result | (0x80u >> bit));
    }
    return result;
}

}  // namespace corvelmk
