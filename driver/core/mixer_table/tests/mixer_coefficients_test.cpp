// The mixing coefficients of an input channel and of a sum, with their rounding, as a table of cases.
#include "driver/core/mixer_table/mixer_coefficients.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace corvelmk {
namespace {

// The unity volume: a gain of 0x8000 with unity master gives coefficient 1000.
constexpr LONG kUnity = 0x8000;

ChannelMix Plain(LONG gain, LONG master, LONG pan) {
    // Mute and every bus field stay zero from value-initialisation, so only gain, master and pan
    // matter.
    ChannelMix mix{};
    mix.gain = gain;
    mix.masterVolume = master;
    mix.pan = pan;
    return mix;
}

struct MasterCase {
    const char* what;
    ChannelMix mix;
    LONG left;
    LONG right;
};

TEST(MixerCoefficients, MasterLeftAndRightFollowGainMasterPanAndMute) {
    ChannelMix muted = Plain(kUnity, kUnity, 0x8000);
    muted.muted = 1;
    // Pan 0 is hard left, 0x8000 centre, and each side falls off linearly beyond centre: 0xC000
    // halves the left, 0x4000 halves the right. Rounding is +0.5 then truncation: 2048/32768 x
    // 1000 = 62.5 gives 63, 2047 gives 62.47 and so 62, and -1000 + 0.5 = -999.5 truncates toward
    // zero to -999.
    const MasterCase cases[] = {
        {"half gain, hard left", Plain(0x4000, kUnity, 0), 500, 0},
        {"centre", Plain(kUnity, kUnity, 0x8000), 1000, 1000},
        {"pan 0xC000: left half", Plain(kUnity, kUnity, 0xC000), 500, 1000},
        {"pan 0x4000: right half", Plain(kUnity, kUnity, 0x4000), 1000, 500},
        {"pan 0xFFFF: left 1/32768", Plain(kUnity, kUnity, 0xFFFF), 0, 1000},
        {"master and gain multiply", Plain(0x4000, 0x4000, 0x8000), 250, 250},
        {"62.5 rounds up", Plain(2048, kUnity, 0x8000), 63, 63},
        {"62.47 rounds down", Plain(2047, kUnity, 0x8000), 62, 62},
        {"negative gain: x + 0.5 toward zero", Plain(-kUnity, kUnity, 0x8000), -999, -999},
        {"muted", muted, 0, 0},
    };
    for (const MasterCase& c : cases) {
        const ChannelCoefficients result = ComputeChannelCoefficients(c.mix);
        EXPECT_EQ(result.masterLeft, c.left) << c.what;
        EXPECT_EQ(result.masterRight, c.right) << c.what;
    }
}

struct BusCase {
    const char* what;
    LONG master;
    LONG muted;
    LONG pre;
    LONG busVolume;
    LONG expected;
};

TEST(MixerCoefficients, BusSendsTakeMasterAndMuteUnlessPre) {
    // Only bus 2 gets a send: post with master 0x4000 gives 1000 x 0.5 = 500, while pre ignores
    // both master and mute, so a 0x4000 send stays 500.
    const BusCase cases[] = {
        {"post: master applies", 0x4000, 0, 0, kUnity, 500},
        {"pre: master does not apply", 0x4000, 0, 1, kUnity, 1000},
        {"post and muted", kUnity, 1, 0, kUnity, 0},
        {"pre and muted: mute does not apply", kUnity, 1, 1, 0x4000, 500},
        {"no send", kUnity, 0, 0, 0, 0},
    };
    for (const BusCase& c : cases) {
        ChannelMix mix = Plain(kUnity, c.master, 0x8000);
        mix.muted = c.muted;
        mix.busVolume[2] = c.busVolume;
        mix.busPre[2] = c.pre;
        const ChannelCoefficients result = ComputeChannelCoefficients(mix);
        EXPECT_EQ(result.bus[2], c.expected) << c.what;
        // Buses without a volume stay 0, proving that a send touches only its own bus.
        for (int k : {0, 1, 3, 4, 5}) EXPECT_EQ(result.bus[k], 0) << c.what << ", bus " << k;
    }
}

TEST(MixerCoefficients, SumCoefficientIsTheRoundedVolumeInThousandths) {
    const struct {
        LONG volume;
        LONG expected;
    } cases[] = {{kUnity, 1000}, {0x4000, 500}, {0, 0}, {2048, 63}, {0x10000, 2000}};
    for (const auto& c : cases) EXPECT_EQ(ComputeSumCoefficient(c.volume), c.expected) << c.volume;
}

TEST(MixerCoefficients, ProductsBeyondTheIntegerRangeSaturate) {
    const LONG big = std::numeric_limits<LONG>::max();
    // The maximum LONG times itself lies far beyond the LONG range and must clamp to the maximum;
    // the minimum times the maximum clamps to the minimum.
    const ChannelCoefficients high = ComputeChannelCoefficients(Plain(big, big, 0x8000));
    EXPECT_EQ(high.masterLeft, big);
    const ChannelCoefficients low = ComputeChannelCoefficients(Plain(std::numeric_limits<LONG>::min(), big, 0x8000));
    EXPECT_EQ(low.masterRight, std::numeric_limits<LONG>::min());
}

}  // namespace
}  // namespace corvelmk
