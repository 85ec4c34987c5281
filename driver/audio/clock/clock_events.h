// What happens when a clock source's rate or lock changes: the low-latency clients hear of it, and the sync group
// the source serves reprograms the converters, the digital output's channel status and the rate band, tells user
// mode, or falls back to the internal clock when its source lost the lock.
#pragma once

#include "driver/core/context/card_context.h"

namespace corvelmk {

// Clock events.
constexpr LONG kClockEventRate = 0;           // value: the new rate
constexpr LONG kClockEventLock = 1;           // value: the new lock state
constexpr LONG kClockEventBeforeSwitch = 16;  // a source change is about to happen
constexpr LONG kClockEventAfterSwitch = 17;

// Serial chip 4's register 2 takes the converters' speed: 64 up to 54 kHz, 69 up to 108 kHz, 74 above.
constexpr ULONG kConverterSpeedRegister = 2;
ULONG ConverterSpeedByte(ULONG rate);
// The digital output's channel-status bytes for `rate`: byte 0 (cached register 0, mask 0xC0) and byte 4
// (cached register 4, mask 0x78).
struct ChannelStatusBits {
    UCHAR byte0;
    UCHAR byte4;
};
constexpr UCHAR kStatusByte0Mask = 0xC0;
constexpr UCHAR kStatusByte4Mask = 0x78;
ChannelStatusBits ChannelStatusFor(ULONG rate);

// A measured source's rate (kClockEventRate) or lock (kClockEventLock) changed.
void RateChanged(ClockSource& source, LONG event, ULONG value);
// An event of the group's current source, or of a source change.
void GroupEvent(SyncGroup& group, LONG event, ULONG value);

}  // namespace corvelmk
