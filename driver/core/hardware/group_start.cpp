// The start routines of the channel groups, run by the hardware start: they program the converter, receiver and
// transmitter chips of their interface through the serial control port, then load the interface's values.
#include "driver/audio/clock/clock_section.h"
#include "driver/core/settings/card_settings.h"
#include "driver/core/settings/settings_pair_values.h"
#include "driver/core/hardware/hardware_start.h"
#include "driver/core/context/result_codes.h"
#include "driver/core/hardware/serial_port.h"

namespace corvelmk {
namespace {

// Register 0xA8: the AES input's converter path on, its lock path off while the receiver comes up.
constexpr ULONG kAesMaskConverter = 1u << 1;
// Cleared by StartAesGroup while the converter bit is set. Nothing in this file sets it again.
constexpr ULONG kAesMaskLock = 1u << 2;
// The wait between rewriting the mask slot and reading the control slot.
constexpr ULONG kAesSettleMs = 100;
// Bit 1 of the transmitter's cached register 0 carries the pair's formatBit.
constexpr ULONG kFormatBitInCachedRegister0 = 1u << 1;

// One frame for SendSerialFrame: chip select, register, value.
struct SerialWrite {
    ULONG chip;
    ULONG reg;
    ULONG value;
};

// Written through a pair's chip16 cache, so the chip is the pair's own rather than named in the
// entry.
struct CachedWrite {
    ULONG reg;
    ULONG value;
};

constexpr SerialWrite kAnalogSetup[] = {{kChipSelect4, 1, 3}, {kChipSelect4, 2, 77}};
constexpr SerialWrite kAesReceiverSetup[] = {{kChipSelect8, 4, 128}, {kChipSelect16, 4, 64}};
constexpr CachedWrite kAesTransmitterSetup[] = {{0, 65}, {1, 8}, {2, 44}, {22, 224}};
constexpr SerialWrite kAesReceiverFinish[] = {{kChipSelect8, 2, 7}, {kChipSelect8, 3, 67}};
// The input pair's sample-rate converter sits behind the receiver's chip select.
constexpr SerialWrite kAesConverterOn = {kChipSelect8, 5, 133};

// Sends the frames in array order and returns the first result other than kCardGood. Frames after
// a failure are not sent.
template <int N>
int SendAll(CardContext& context, const SerialWrite (&writes)[N]) {
    for (const SerialWrite& w : writes) {
        const int result = SendSerialFrame(context, w.chip, w.reg, w.value);
        if (result != kCardGood) return result;
    }
    return kCardGood;
}

// Sends the fixed setup, then rewrites register 0 from the cache with only bit 1 replaced. For
// example, a cached 65 (bit 1 clear) becomes 67 when formatBit is set, and stays 65 when it is
// not.
int SetUpTransmitter(CardContext& context, ChannelPair& pair) {
    for (const CachedWrite& w : kAesTransmitterSetup) {
        const int result = WriteChip16Cached(context, pair, w.reg, w.value);
        if (result != kCardGood) return result;
    }
    const ULONG format = pair.formatBit != 0 ? kFormatBitInCachedRegister0 : 0;
    const ULONG reg0 = (pair.chip16Cache[0] & ~kFormatBitInCachedRegister0) | format;
    return WriteChip16Cached(context, pair, 0, reg0);
}

}  // namespace

// If a frame fails, the group's values are not loaded.
int StartAnalogGroup(CardContext& context, ChannelGroup& group) {
    const int result = SendAll(context, kAnalogSetup);
    if (result != kCardGood) return result;
    LoadGroupValues(context, group);
    return kCardGood;
}

// The converter frames go out only when the control slot does not report the converter held. Each
// record pair gets the same frame and is marked active.
int StartAesGroup(CardContext& context, ChannelGroup& group) {
    const ULONG masks = RegisterSlotShadow(context, kSlotAesMasks);
    WriteRegisterSlot(context, kSlotAesMasks, (masks & ~kAesMaskLock) | kAesMaskConverter);
    DelayMs(kAesSettleMs);
    if ((ReadRegisterSlot(context, kSlotControl) & kControlAesConverterHeld) == 0) {
        for (LONG i = 0; i < group.recordCount; ++i) {
            const int result = SendSerialFrame(context, kAesConverterOn.chip, kAesConverterOn.reg, kAesConverterOn.value);
            if (result != kCardGood) return result;
            group.record[i]->converterActive = 1;
        }
    }
    // Set before the receiver frames, so it stays set even when a later frame fails.
    group.started = 1;
    int result = SendAll(context, kAesReceiverSetup);
    if (result != kCardGood) return result;
    for (LONG i = 0; i < group.playCount; ++i) {
        result = SetUpTransmitter(context, *group.play[i]);
        if (result != kCardGood) return result;
    }
    // The receiver is finished only after every play pair's transmitter is set up.
    result = SendAll(context, kAesReceiverFinish);
    if (result != kCardGood) return result;
    // Converter use is refreshed before the group's values are loaded.
    RefreshConverterUse(context);
    LoadGroupValues(context, group);
    return kCardGood;
}

// Sends no frames and always returns kCardGood. The group's values load before the mixer's.
int StartMixerGroup(CardContext& context, ChannelGroup& group) {
    LoadGroupValues(context, group);
    LoadMixerValues(context);
    return kCardGood;
}

}  // namespace corvelmk
