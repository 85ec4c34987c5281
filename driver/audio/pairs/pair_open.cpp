// Opening and closing a pair: its format and conversion routine, its clock, and the card's count of open pairs.
#include "driver/audio/clock/clock_attach.h"
#include "driver/audio/clock/clock_section.h"
#include "driver/audio/pairs/engine_control.h"
#include "driver/audio/pairs/pair_operations.h"
#include "driver/audio/conversion/sample_conversion.h"

namespace corvelmk {

BOOLEAN ChannelAreasFitRing(const ChannelPair& pair, ULONG channels) {
    const ULONGLONG length = pair.engine->ringLength;
    if (pair.ringStart == nullptr || length == 0) return FALSE;
    const ULONGLONG areas = channels < 2 ? 2 : channels;
    const ULONGLONG ringWords = pair.card->dmaLength / sizeof(ULONG);
    return (static_cast<ULONGLONG>(pair.dmaChannel) + areas) * length <= ringWords ? TRUE : FALSE;
}

namespace {

// The stream's channel areas must lie inside the DMA buffer, and its frames must be exactly the samples the
// routine reads, or the pump would reach past the ring or the client.
bool FitsTheRing(const ChannelPair& pair, const StreamFormat& format) {
    if (format.channels == 0 || format.blockAlign != format.channels * format.bytesPerSample) return false;
    return ChannelAreasFitRing(pair, format.channels) != FALSE;
}

}  // namespace

void PreparePlay(ChannelPair& pair) {
    ResetPlayPositions(pair);
    pair.pump = PlayPump;
    SelectConversion(pair, pair.format);
}

void PrepareRecord(ChannelPair& pair) {
    ResetRecordPositions(pair);
    pair.pump = RecordPump;
    SelectConversion(pair, pair.format);
}

// A closing play pair leaves silence where its audio was, so the card does not loop its last ring.
void ClosePlay(ChannelPair& pair) {
    CardSpinLock lock(*pair.card);
    SilenceFill(pair, static_cast<LONG>(pair.engine->ringLength));
}

void CloseRecord(ChannelPair& pair) { (void)pair; }

LONG OpenPair(ChannelPair& pair, const StreamFormat& format, ULONG& rate, LONG& code) {
    CardContext& context = *pair.card;
    if (pair.open != 0) {
        code = kPairAlreadyOpen;
        rate = CurrentClockRate(context);
        return 0;
    }
    pair.format = format;
    pair.silence = pair.group->silence;
    {
        CardSpinLock lock(context);
        pair.prepare(pair);
    }
    if (pair.convert == nullptr || !FitsTheRing(pair, format)) {
        pair.close(pair);
        pair.convert = nullptr;
        code = kPairNoConversion;
        return 0;
    }
    code = AttachClock(pair, rate);
    if (code != 1) {
        pair.convert = nullptr;
        return 0;
    }
    if (rate != 0 && context.syncGroup != nullptr) {
        const LONG source = context.syncGroup->currentSource;
        if (source >= 0 && source < kClockSources && context.clockSources[source] != nullptr &&
            context.clockSources[source]->users == 1) {
            WaitForClockRate(pair);
        }
    }
    pair.streamChannels = static_cast<LONG>(format.channels);
    pair.clientBlockAlign = static_cast<LONG>(format.blockAlign);
    pair.open = 1;
    ++context.openPairs;
    ++pair.engine->openPairs;
    return 1;
}

LONG ClosePair(ChannelPair& pair) {
    if (pair.open == 0) return 1;
    if (pair.direction == kPairRecord) {
        StopRecord(pair);
    } else {
        StopPlay(pair);
    }
    CardContext& context = *pair.card;
    pair.open = 0;
    pair.running = 0;
    pair.paused = 0;
    if (context.openPairs > 0) --context.openPairs;
    pair.close(pair);
    pair.convert = nullptr;
    DetachClock(pair);
    if (pair.engine->openPairs > 0) --pair.engine->openPairs;
    return 1;
}

void AttachClientBuffer(ChannelPair& pair, PUCHAR base, ULONG size) {
    CardSpinLock lock(*pair.card);
    pair.clientBase = base;
    pair.clientSize = base != nullptr ? size : 0;
    __atomic_store_n(&pair.clientPointer, base, __ATOMIC_RELEASE);
}

}  // namespace corvelmk
