// The format of a client stream as the channel pairs keep it: seven 32-bit words, built by the format
// validation of the wave miniport (or handed in by a low-latency client) and copied into the pair at open.
#pragma once

#include "driver/platform/wdm.h"

namespace corvelmk {

constexpr ULONG kFormatTagPcm = 1;
constexpr ULONG kFormatTagAc3Spdif = 0x92;

struct StreamFormat {
    ULONG formatTag;
    ULONG channels;
    ULONG rate;            // Hz
    ULONG bytesPerSample;  // 1-4 select a conversion routine
    ULONG blockAlign;      // bytes per client frame
    ULONG spare1;
    ULONG spare2;
};

static_assert(sizeof(StreamFormat) == 28, "seven 32-bit words");

}  // namespace corvelmk
