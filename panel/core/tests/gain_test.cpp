/*
 * Checks the decibel and gain number conversions at fixed points, at their limits and on NaN, and
 * the analog gain code both ways, including that every 16-bit gain survives a round trip.
 */
#include "panel/core/gain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace cvpanel {
namespace {

const double kInf = std::numeric_limits<double>::infinity();

TEST(Gain, DecibelsToGainNumbers) {
    struct Case {
        double db;
        std::int32_t gain;
    };
    // -3 dB gives 2^14.5, about 23170.48, so 23170; +12 dB gives 131072 unchanged because only
    // exactly 65536 is lowered; 500 dB saturates at the int32 maximum.
    const std::vector<Case> cases = {
        {0.0, 32768}, {6.0, 65535}, {-90.0, 1}, {-6.0, 16384}, {-3.0, 23170}, {12.0, 131072}, {-kInf, 0},
        {-200.0, 0},  {500.0, std::numeric_limits<std::int32_t>::max()}};
    for (const Case& c : cases) EXPECT_EQ(DbToGain(c.db), c.gain) << c.db;
    EXPECT_THROW(DbToGain(std::nan("")), std::invalid_argument);
}

TEST(Gain, GainNumbersToDecibels) {
    EXPECT_EQ(GainToDb(0), -kInf);
    EXPECT_EQ(GainToDb(-5), -kInf);
    EXPECT_DOUBLE_EQ(GainToDb(32768), 0.0);
    EXPECT_DOUBLE_EQ(GainToDb(1), -90.0);
    EXPECT_DOUBLE_EQ(GainToDb(16384), -6.0);
    EXPECT_NEAR(GainToDb(65535), 6.0, 1e-3);
}

TEST(Gain, EveryGainSurvivesTheWayThroughDecibels) {
    // The top gain 65535 comes back from a level just under 6 dB, so it needs no special case.
    for (std::int32_t gain = 1; gain <= 65535; ++gain) ASSERT_EQ(DbToGain(GainToDb(gain)), gain) << gain;
}

TEST(Gain, AnalogGainCodes) {
    struct Case {
        double db;
        std::int32_t code;
    };
    // -0.14 lies half way between positions 126 (-0.28) and 128 (0), so it lands on 127; 30 dB
    // clamps to the 18 dB end at position 164.
    const std::vector<Case> cases = {{0.0, 128 << 8}, {18.0, 164 << 8}, {-90.0, 0},      {-kInf, 0},
                                     {30.0, 164 << 8}, {-0.57, 125 << 8}, {-72.07, 256}, {-0.14, 127 << 8}};
    for (const Case& c : cases) EXPECT_EQ(AnalogGainCodeFromDb(c.db), c.code) << c.db;

    EXPECT_EQ(DbFromAnalogGainCode(255), -kInf);
    EXPECT_EQ(DbFromAnalogGainCode(-1), -kInf);
    EXPECT_DOUBLE_EQ(DbFromAnalogGainCode(256), -72.07);
    EXPECT_DOUBLE_EQ(DbFromAnalogGainCode(32768), 0.0);
    EXPECT_DOUBLE_EQ(DbFromAnalogGainCode(32768 + 255), 0.0);  // the low byte carries nothing
    EXPECT_DOUBLE_EQ(DbFromAnalogGainCode(164 << 8), 18.0);
}

}  // namespace
}  // namespace cvpanel
