/*
 * Shifts single frames through the serial control port and keeps a per-pair byte cache for the
 * chip on select 16. Arguments are validated before the hardware lock is taken, so a bad frame
 * never touches the port. For example, chip 4, register 2, value 64 gives frame 0xA240 in 16 bits,
 * and chip 8, register 4, value 128 gives 0x200480 in 24 bits.
 */
#include "driver/core/hardware/serial_port.h"

#include "driver/core/context/result_codes.h"

namespace corvelmk {
namespace {

constexpr ULONG kChip4FrameBits = 16;
constexpr ULONG kChip4RegisterPrefix = 0xA0;
constexpr ULONG kChip4RegisterLimit = 0x20;  // the register shares its byte with the 0xA0 prefix
constexpr ULONG kWideFrameBits = 24;
constexpr ULONG kWideFramePrefix = 0x20;

// The chips latch on the port's level; each write is issued twice so it settles before the next one.
void WritePortTwice(CardContext& context, ULONG value) {
    WriteRegisterSlot(context, kSlotSerialPort, value);
    WriteRegisterSlot(context, kSlotSerialPort, value);
}

}  // namespace

int SendSerialFrame(CardContext& context, ULONG chipSelect, ULONG reg, ULONG value) {
    if (value > 0xFF) return kCardBadArgument;
    ULONG frame = 0;
    ULONG bits = 0;
    if (chipSelect == kChipSelect4) {
        if (reg >= kChip4RegisterLimit) return kCardBadArgument;
        frame = ((kChip4RegisterPrefix | reg) << 8) | value;
        bits = kChip4FrameBits;
    } else if (chipSelect == kChipSelect8 || chipSelect == kChipSelect16) {
        if (reg > 0xFF) return kCardBadArgument;
        frame = (kWideFramePrefix << 16) | (reg << 8) | value;
        bits = kWideFrameBits;
    } else {
        return kCardBadArgument;
    }

    if (!AcquireHardwareLock(context)) return kCardNoContext;
    WritePortTwice(context, 0);
    // i runs from bits - 1 down to 0, sending MSB first. Each bit costs 4 port writes, so a 24-bit
    // frame is 2 + 96 + 2 = 100 writes and a 16-bit frame is 68.
    for (ULONG i = bits; i-- > 0;) {
        // The chip-select bits go along in every write, with data in bit 0.
        const ULONG data = chipSelect | ((frame >> i) & kSerialData);
        WritePortTwice(context, data);
        WritePortTwice(context, data | kSerialClock);
    }
    WritePortTwice(context, 0);
    ReleaseHardwareLock(context);
    return kCardGood;
}

int WriteChip16Cached(CardContext& context, ChannelPair& pair, ULONG reg, ULONG value) {
    if (reg >= static_cast<ULONG>(kChip16CacheRegisters) || value > 0xFF) return kCardBadArgument;
    const auto byte = static_cast<UCHAR>(value);
    // The cache holds the byte before reversal, so the comparison uses the caller's value.
    if (pair.chip16Cache[reg] == byte) return kCardGood;
    const int result =
        SendSerialFrame(context, kChipSelect16, kChip16CachedRegisterBase + reg, ReverseBits(byte));
    // The cache is updated only after a good send, so a failed write is tried again next time.
    if (result == kCardGood) pair.chip16Cache[reg] = byte;
    return result;
}

}  // namespace corvelmk
