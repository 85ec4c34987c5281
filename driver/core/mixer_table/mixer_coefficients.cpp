/*
 * Turns a channel's gain-encoded parameters into integer mixing coefficients. Each value is first
 * divided by cvwire::kGainUnity to get a linear factor. Gain, master volume, pan and bus volume
 * factors are then multiplied, scaled by kCoefficientUnity, and rounded with RoundCoefficient,
 * which saturates at the LONG range.
 */
#include "driver/core/mixer_table/mixer_coefficients.h"

#include "shared/mixer_param.h"

namespace corvelmk {
namespace {

constexpr double kGainScale = cvwire::kGainUnity;
// At the pan centre neither side is attenuated; kPanSpan mirrors a right pan into the left factor.
constexpr LONG kPanCentre = 0x8000;
constexpr double kPanSpan = 0x10000;

constexpr LONG kLongMin = static_cast<LONG>(-2147483647 - 1);
constexpr LONG kLongMax = 2147483647;

double Gain(LONG value) { return static_cast<double>(value) / kGainScale; }

}  // namespace

double GainFactor(LONG value) { return Gain(value); }

LONG RoundCoefficient(double x) {
    const double rounded = x + 0.5;
    // Gains are any int32 a caller sends; a product beyond the LONG range saturates instead of overflowing.
    if (rounded <= static_cast<double>(kLongMin)) return kLongMin;
    if (rounded >= static_cast<double>(kLongMax)) return kLongMax;
    return static_cast<LONG>(rounded);
}

void PanFactors(LONG pan, double& left, double& right) {
    left = 1.0;
    right = 1.0;
    if (pan > kPanCentre) {
        // With 0x8000 as unity, pan 0xC000 gives left = 0x4000 / 0x8000 = 0.5, and right stays 1.
        left = (kPanSpan - static_cast<double>(pan)) / kGainScale;
    } else if (pan < kPanCentre) {
        right = static_cast<double>(pan) / kGainScale;
    }
}

// Gain, master and pan all at 0x8000, unmuted, gives masterLeft = masterRight = 1000. Pan reaches
// only the master pair, never the bus sends.
ChannelCoefficients ComputeChannelCoefficients(const ChannelMix& mix) {
    const double g = Gain(mix.gain);
    const double m = Gain(mix.masterVolume);
    double left = 1.0;
    double right = 1.0;
    PanFactors(mix.pan, left, right);

    // Zero-initialised, so a muted channel keeps zero master coefficients and zero post-fader
    // sends.
    ChannelCoefficients c{};
    if (mix.muted == 0) {
        c.masterLeft = RoundCoefficient(m * g * left * kCoefficientUnity);
        c.masterRight = RoundCoefficient(m * g * right * kCoefficientUnity);
    }
    for (int k = 0; k < kCoefficientBuses; ++k) {
        const double b = Gain(mix.busVolume[k]);
        if (mix.busPre[k] != 0) {
            c.bus[k] = RoundCoefficient(g * b * kCoefficientUnity);  // a pre-fader send ignores the mute
        } else if (mix.muted == 0) {
            c.bus[k] = RoundCoefficient(m * g * b * kCoefficientUnity);
        }
    }
    return c;
}

// A sum volume of 0x4000 gives 0.5 × 1000 = 500.
LONG ComputeSumCoefficient(LONG sumVolume) { return RoundCoefficient(Gain(sumVolume) * kCoefficientUnity); }

}  // namespace corvelmk
