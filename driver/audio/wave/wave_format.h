// Format negotiation of the wave filters: the rate window of a pair, the validation of a client's data format
// into a StreamFormat, and the data-range intersection.
#pragma once

#include "driver/core/context/card_context.h"
#include "driver/platform/portcls/ks.h"

namespace corvelmk {

struct RateWindow {
    ULONG minimum;
    ULONG maximum;
};

// The clock source the pair runs on: the sync group's current source while it is open, else the one it would
// get (ChooseSource, which reads the pair's WDM mark).
ClockSource* PairClockSource(const ChannelPair& pair);
// The pair's rate window: a held or external clock's current rate alone, else the group's window for the
// pair's direction narrowed to the clock source's.
RateWindow PairRateWindow(const ChannelPair& pair);

// Whether the data format's type, sub-format and specifier are ones the filters take, and where its wave format
// lies (null when refused, or when `formatSize` is too short to hold it).
const WAVEFORMATEX* WaveFormatOf(const KSDATAFORMAT& format, ULONG formatSize, WAVEFORMATEX& copy);
// Validates the format for the pair (its WDM mark set for the window and restored afterwards) into `out`.
// FALSE when refused. The caller holds the configuration mutex.
BOOLEAN ValidateFormat(ChannelPair& pair, const KSDATAFORMAT& format, StreamFormat& out);

}  // namespace corvelmk
