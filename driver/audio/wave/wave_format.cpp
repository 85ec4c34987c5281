/*
 * Decides which stream formats a channel pair can take. PairClockSource picks the clock source the
 * pair follows, PairRateWindow narrows the group's rate bounds by that source, and WaveFormatOf
 * copies the WAVEFORMATEX out of a KS data format. ValidateFormat combines these to fill a
 * StreamFormat and accept or reject it on rate, sample size and channel count.
 */
#include "driver/audio/wave/wave_format.h"

#include "driver/audio/clock/clock_rates.h"
#include "driver/audio/clock/clock_switch.h"

#include <cstring>

namespace corvelmk {

ClockSource* PairClockSource(const ChannelPair& pair) {
    const CardContext& card = *pair.card;
    // An open pair on a card with a sync group follows that group's current source; otherwise
    // ChooseSource picks one for the pair.
    if (pair.open != 0 && card.syncGroup != nullptr) return SourceAt(card, card.syncGroup->currentSource);
    return SourceAt(card, ChooseSource(pair, 0));
}

RateWindow PairRateWindow(const ChannelPair& pair) {
    const ChannelGroup& group = *pair.group;
    const bool play = pair.direction == kPairPlay;
    RateWindow window{play ? group.playRateMin : group.recordRateMin, play ? group.playRateMax : group.recordRateMax};
    const ClockSource* source = PairClockSource(pair);
    if (source == nullptr) return window;
    // Channels are rounded up to pairs: 3 channels count as (3 + 1) / 2 = 2, and a closed pair
    // counts as 0.
    const LONG used = pair.open != 0 ? static_cast<LONG>((pair.format.channels + 1) / 2) : 0;
    const bool external = source->settable == 0 && source->measured != 0;
    // When the source has more users than this pair accounts for, or is external (measured but not
    // settable), its rate cannot move, so the window collapses to the current rate, e.g. {44100,
    // 44100}. A current rate of 0 falls through to the source's bounds.
    if (used < source->users || external) {
        const ULONG rate = CurrentRate(*source);
        if (rate != 0) return RateWindow{rate, rate};
    }
    ULONG low = source->minimumRate;
    ULONG high = source->maximumRate;
    if (source->discreteCount > 0) {
        low = source->discreteRates[0];
        high = source->discreteRates[source->discreteCount - 1];
    }
    // The window is the intersection of the group's and the source's bounds and may end empty,
    // with the minimum above the maximum, which then rejects every rate.
    if (low > window.minimum) window.minimum = low;
    if (high < window.maximum) window.maximum = high;
    return window;
}

// Returns null when the format is not audio, is not PCM or AC-3 over S/PDIF, has another
// specifier, or is too short to hold the wave header. With the DSOUND specifier a
// KSDSOUND_BUFFERDESC precedes the WAVEFORMATEX. The result points at the caller's copy.
const WAVEFORMATEX* WaveFormatOf(const KSDATAFORMAT& format, ULONG formatSize, WAVEFORMATEX& copy) {
    if (!(format.MajorFormat == KSDATAFORMAT_TYPE_AUDIO)) return nullptr;
    if (!(format.SubFormat == KSDATAFORMAT_SUBTYPE_PCM) && !(format.SubFormat == KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF)) {
        return nullptr;
    }
    ULONG offset = 0;
    if (format.Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
        offset = sizeof(KSDATAFORMAT);
    } else if (format.Specifier == KSDATAFORMAT_SPECIFIER_DSOUND) {
        offset = sizeof(KSDATAFORMAT) + sizeof(KSDSOUND_BUFFERDESC);
    } else {
        return nullptr;
    }
    if (formatSize < offset + sizeof(WAVEFORMATEX)) return nullptr;
    std::memcpy(&copy, reinterpret_cast<const UCHAR*>(&format) + offset, sizeof copy);
    return &copy;
}

namespace {

// A rate must lie inside the group's bounds for the pair's direction. With no source that is
// enough; with discrete rates it must match one exactly, and otherwise it must fall in the
// source's continuous range.
bool RateAccepted(const ChannelPair& pair, const ClockSource* source, ULONG rate) {
    const ChannelGroup& group = *pair.group;
    const bool play = pair.direction == kPairPlay;
    const ULONG low = play ? group.playRateMin : group.recordRateMin;
    const ULONG high = play ? group.playRateMax : group.recordRateMax;
    if (rate < low || rate > high) return false;
    if (source == nullptr) return true;
    if (source->discreteCount > 0) {
        for (LONG i = 0; i < source->discreteCount; ++i) {
            if (source->discreteRates[i] == rate) return true;
        }
        return false;
    }
    return rate >= source->minimumRate && rate <= source->maximumRate;
}

}  // namespace

BOOLEAN ValidateFormat(ChannelPair& pair, const KSDATAFORMAT& format, StreamFormat& out) {
    WAVEFORMATEX wave{};
    if (WaveFormatOf(format, format.FormatSize, wave) == nullptr) return FALSE;
    out = StreamFormat{};
    out.formatTag = format.SubFormat == KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF ? kFormatTagAc3Spdif : kFormatTagPcm;
    out.channels = wave.nChannels;
    out.rate = wave.nSamplesPerSec;
    // No channels gives no sample size, which no group takes.
    out.bytesPerSample = wave.nChannels != 0 ? wave.nBlockAlign / wave.nChannels : 0;
    out.blockAlign = wave.nBlockAlign;

    const LONG saved = pair.wdmMark;
    // The mark is set to 1 only while the window and source are worked out, then restored, so the
    // pair's mark is unchanged on return.
    pair.wdmMark = 1;
    const RateWindow window = PairRateWindow(pair);
    const ClockSource* source = PairClockSource(pair);
    pair.wdmMark = saved;
    if (out.rate < window.minimum || out.rate > window.maximum) return FALSE;

    const ChannelGroup& group = *pair.group;
    const bool play = pair.direction == kPairPlay;
    const ULONG pairsOfDirection = static_cast<ULONG>(play ? group.playCount : group.recordCount);
    // Pair 0 may take every pair of its direction: four play pairs allow up to 8 channels, while
    // any other pair takes at most 2.
    const ULONG maxChannels = pair.index == 0 ? 2 * pairsOfDirection : 2;
    if (out.formatTag != kFormatTagPcm && out.formatTag != kFormatTagAc3Spdif) return FALSE;
    if (out.bytesPerSample < static_cast<ULONG>(group.minBytesPerSample) ||
        out.bytesPerSample > static_cast<ULONG>(group.maxBytesPerSample)) {
        return FALSE;
    }
    // More than two channels are allowed only at 2 or 4 bytes per sample; six channels at 3 bytes
    // are rejected.
    if (out.channels > 2 && out.bytesPerSample != 2 && out.bytesPerSample != 4) return FALSE;
    if (out.channels < 1 || out.channels > maxChannels) return FALSE;
    return RateAccepted(pair, source, out.rate) ? TRUE : FALSE;
}

}  // namespace corvelmk
