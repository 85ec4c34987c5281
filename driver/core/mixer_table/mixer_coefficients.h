// Mixing coefficients of an input channel (1000 = unity), derived from its gain, bus sends, pan, mute and master
// volume, and the sum coefficients. The level meters weigh each channel's contribution to the sums with them.
#pragma once

#include "driver/platform/wdm.h"

namespace corvelmk {

constexpr LONG kCoefficientUnity = 1000;
constexpr int kCoefficientBuses = 6;

struct ChannelCoefficients {
    LONG masterLeft;
    LONG masterRight;
    LONG bus[kCoefficientBuses];
};

// The parameter values of one input channel that the coefficients depend on (gain encoding: 0x8000 = unity).
struct ChannelMix {
    LONG gain;
    LONG masterVolume;
    LONG pan;
    LONG muted;  // non-zero: the channel's own mute or a forced one
    LONG busVolume[kCoefficientBuses];
    LONG busPre[kCoefficientBuses];  // non-zero: the send is taken before master volume and mute
};

// A value in the gain encoding as a linear factor (0x8000 = 1).
double GainFactor(LONG value);
// x + 0.5 truncated toward zero, held to the LONG range.
LONG RoundCoefficient(double x);

// Pan factors: 0x8000 -> (1, 1); above -> ((0x10000 - v) / 32768, 1); below -> (1, v / 32768).
void PanFactors(LONG pan, double& left, double& right);

ChannelCoefficients ComputeChannelCoefficients(const ChannelMix& mix);
// rnd(volume / 32768 x 1000).
LONG ComputeSumCoefficient(LONG sumVolume);

}  // namespace corvelmk
