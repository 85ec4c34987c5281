/*
 * Turns a source's rate and lock changes into their effects. RateChanged tells the low-latency
 * clients and passes the event to the source's sync group. GroupEvent reprograms converter speed,
 * AES channel status and rate band on a rate change, or reselects a source on a lock change.
 * Events other than lock events are also broadcast to the group's engine.
 */
#include "driver/audio/clock/clock_events.h"

#include "driver/audio/clock/clock_rates.h"
#include "driver/audio/clock/clock_switch.h"
#include "driver/audio/pairs/pair_events.h"
#include "driver/core/asio/asio_protocol.h"
#include "driver/core/hardware/serial_port.h"
#include "driver/core/service/user_notices.h"

namespace corvelmk {
namespace {

constexpr ULONG kChannelStatusByte0Register = 0;
constexpr ULONG kChannelStatusByte4Register = 4;

struct StatusRange {
    ULONG low;
    ULONG high;
    ChannelStatusBits bits;
};

// Ranges are inclusive: 48000 falls in 46509-50000. A rate between the ranges, such as 26000, or
// outside all of them gets {0, 0}.
constexpr StatusRange kStatusRanges[] = {
    {21000, 23000, {0, 72}},   {23001, 25500, {0, 8}},    {30500, 33500, {192, 0}},
    {42000, 45500, {64, 0}},   {46509, 50000, {128, 0}},  {85000, 91000, {0, 80}},
    {93000, 99000, {0, 16}},   {170000, 182000, {0, 88}}, {186000, 200000, {0, 24}},
};

// Sends one channel-status byte through each AES output pair's cache: the masked bits take the new value.
void SendStatusByte(CardContext& context, ULONG reg, UCHAR mask, UCHAR bits) {
    ChannelGroup& aes = context.groups[kAesGroup];
    for (LONG i = 0; i < aes.playCount && i < kMaxPairsPerDirection; ++i) {
        ChannelPair* pair = aes.play[i];
        if (pair == nullptr) continue;
        // Only the masked bits change: a cached 0xFF with mask 0xC0 and bits 0x40 is written as
        // 0x7F.
        const UCHAR value = static_cast<UCHAR>((pair->chip16Cache[reg] & ~mask) | (bits & mask));
        (void)WriteChip16Cached(context, *pair, reg, value);
    }
}

void RateEvent(SyncGroup& group, ULONG rate) {
    CardContext& context = *group.card;
    (void)SendSerialFrame(context, kChipSelect4, kConverterSpeedRegister, ConverterSpeedByte(rate));
    const ChannelStatusBits status = ChannelStatusFor(rate);
    SendStatusByte(context, kChannelStatusByte0Register, kStatusByte0Mask, status.byte0);
    SendStatusByte(context, kChannelStatusByte4Register, kStatusByte4Mask, status.byte4);
    SetSpeedBand(context, rate);
    NotifyUser(context, kNoticeRate, rate);
}

// The current source lost its lock: the card runs from the internal clock, at the rate the source's users
// asked for, until the source locks again.
void LockEvent(SyncGroup& group) {
    CardContext& context = *group.card;
    ClockSource* current = context.clockSources[group.currentSource];
    if (current == nullptr) return;
    // A source in any state other than not-locked is simply reselected.
    if (current->lockState != kClockNotLocked) {
        SelectSource(group, *current);
        return;
    }
    // Only a source with users passes on its requested rate. SetRate skips that rate on the
    // internal source when it lies outside the internal window.
    const ULONG remembered = current->users > 0 ? current->requestedRate : 0;
    ClockSource* internal = context.clockSources[kInternalClockSource];
    if (internal == nullptr) return;
    SelectSource(group, *internal);
    if (remembered != 0) (void)SetRate(*internal, remembered);
}

}  // namespace

ULONG ConverterSpeedByte(ULONG rate) {
    if (rate <= 54000) return 64;
    if (rate <= 108000) return 69;
    return 74;
}

ChannelStatusBits ChannelStatusFor(ULONG rate) {
    for (const StatusRange& range : kStatusRanges) {
        if (rate >= range.low && rate <= range.high) return range.bits;
    }
    return {0, 0};
}

void RateChanged(ClockSource& source, LONG event, ULONG value) {
    // Rate changes reach the clients only for measured sources; lock changes always do.
    if (event == kClockEventRate && source.measured != 0) {
        AsioClockEvent(*source.card, source.index, event, value);
    } else if (event == kClockEventLock) {
        AsioClockEvent(*source.card, source.index, event, value);
    }
    if (source.syncGroup != nullptr) GroupEvent(*source.syncGroup, event, value);
}

void GroupEvent(SyncGroup& group, LONG event, ULONG value) {
    if (event == kClockEventRate) RateEvent(group, value);
    // A lock event ends here and is not broadcast to the engine.
    if (event == kClockEventLock) {
        LockEvent(group);
        return;
    }
    if (group.engine != nullptr) Broadcast(*group.engine, event);
}

}  // namespace corvelmk
