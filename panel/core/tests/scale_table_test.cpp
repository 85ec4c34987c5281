/*
 * Checks every program scale at all its corners, across its whole position range and at chosen
 * points between corners, then the rounding, clamping, segment-count and argument rules of the
 * free functions, and the rounding helpers directly. The corner lists repeat the tables with
 * positions already multiplied by each scale's step, so a changed table or step fails here.
 */
#include "panel/core/rounding.h"
#include "panel/core/scale_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace cvpanel {
namespace {

struct PositionValue {
    std::int32_t position;
    double value;
};

struct ScaleCase {
    std::string name;
    Scale scale;
    std::vector<PositionValue> corners;  // every point of the table, position already multiplied by the step
};

// Built once on first call and shared by the tests that walk all scales; each corner list needs as
// many entries as its scale's table.
const std::vector<ScaleCase>& ProgramScales() {
    static const std::vector<ScaleCase> cases = {
        {"Aux send",
         kAuxSendScale,
         {{0, -90}, {10000, -70}, {60000, -65}, {120000, -60}, {240000, -50}, {350000, -40}, {460000, -30},
          {590000, -20}, {690000, -10}, {810000, -6}, {950000, -3}, {1060000, 0}, {1180000, 3}, {1320000, 6}}},
        {"Master volume",
         kMasterVolumeScale,
         {{0, -90}, {1, -70}, {6, -60}, {15, -40}, {35, -30}, {59, -20}, {81, -12}, {106, -6}, {132, 0}}},
        {"Output volume",
         kOutputVolumeScale,
         {{0, -90}, {1, -70}, {6, -60}, {15, -40}, {35, -30}, {59, -20}, {81, -12}, {106, -6}, {132, 0}}},
        {"Channel volume",
         kChannelVolumeScale,
         {{0, -90}, {10, -70}, {60, -60}, {150, -40}, {350, -30}, {590, -15}, {810, -6}, {1060, 0}, {1180, 3},
          {1320, 6}}},
        {"Analog gain",
         kAnalogGainScale,
         {{0, -48}, {10000, -18}, {20000, -6}, {30000, -3}, {40000, 0}, {50000, 3}, {60000, 6}, {70000, 12},
          {80000, 18}}},
        {"Digital gain",
         kDigitalGainScale,
         {{0, -60}, {10000, -30}, {20000, -20}, {30000, -12}, {40000, -6}, {50000, -3}, {60000, -0.5}, {70000, 3},
          {80000, 6}}},
        {"Balance",
         kBalanceScale,
         {{0, -100}, {20000, -90}, {40000, -80}, {100000, 0}, {160000, 80}, {180000, 90}, {200000, 100}}},
        {"Master meter",
         kMasterMeterScale,
         {{0, -90}, {18, -80}, {125, -70}, {180, -60}, {260, -40}, {435, -30}, {645, -20}, {850, -12}, {1075, -6},
          {1320, 0}}},
        {"Output meter",
         kOutputMeterScale,
         {{0, -90}, {18, -80}, {135, -70}, {185, -60}, {265, -40}, {440, -30}, {655, -20}, {860, -12}, {1090, -6},
          {1320, 0}}},
        {"Channel meter",
         kChannelMeterScale,
         {{0, -90}, {20, -84}, {125, -70}, {180, -60}, {260, -40}, {440, -30}, {650, -15}, {855, -6}, {1080, 0},
          {1320, 6}}},
        {"Analog gain code",
         kAnalogGainCodeScale,
         {{0, -90}, {1, -72.07}, {2, -66.06}, {3, -62.53}, {4, -60.03}, {5, -58.1}, {14, -49.15}, {15, -48.55},
          {16, -47.73}, {30, -39.11}, {31, -38.73}, {32, -38.18}, {46, -31.61}, {47, -31.29}, {48, -30.82},
          {62, -24.94}, {63, -24.64}, {64, -24.2}, {77, -18.61}, {78, -18.32}, {79, -17.9}, {94, -12.43},
          {95, -12.15}, {96, -11.74}, {110, -6.34}, {111, -6.06}, {112, -5.65}, {125, -0.57}, {126, -0.28}, {128, 0},
          {164, 18}}},
    };
    return cases;
}

TEST(ScaleTables, EveryCornerMapsBothWays) {
    for (const ScaleCase& c : ProgramScales()) {
        SCOPED_TRACE(c.name);
        // A size mismatch stops this test, since the corners would no longer line up with the
        // table.
        ASSERT_EQ(c.scale.table.size(), c.corners.size());
        for (const PositionValue& corner : c.corners) {
            SCOPED_TRACE(corner.position);
            EXPECT_DOUBLE_EQ(c.scale.posToValue(corner.position), corner.value);
            // At a corner the value lands in the segment that starts there, so no offset is added
            // and the position is exactly step times the corner's step.
            EXPECT_EQ(c.scale.valueToPos(corner.value), corner.position);
        }
        EXPECT_EQ(c.scale.maxPosition(), c.corners.back().position);
    }
}

// Between the corners the scales are linear; every position survives the way to its value and back.
TEST(ScaleTables, PositionsRoundTripThroughTheirValues) {
    for (const ScaleCase& c : ProgramScales()) {
        SCOPED_TRACE(c.name);
        // About 5000 positions per scale: aux send walks in strides of 264, while scales with at
        // most 5000 positions test every one.
        const std::int32_t stride = std::max<std::int32_t>(1, c.scale.maxPosition() / 5000);
        for (std::int32_t pos = 0; pos <= c.scale.maxPosition(); pos += stride) {
            // ASSERT ends the whole test at the first position that does not come back.
            ASSERT_EQ(c.scale.valueToPos(c.scale.posToValue(pos)), pos) << "position " << pos;
        }
    }
}

TEST(ScaleTables, BetweenCornersBothWays) {
    struct Case {
        const char* name;
        Scale scale;
        std::int32_t position;
        double value;
    };
    // Channel volume 470 sits 120 into the 350..590 segment of 15 dB over 240, giving -30 + 7.5;
    // balance 150000 is coarse 150, 50000 into 60000 positions spanning 80 percent.
    const std::vector<Case> cases = {
        {"Channel volume", kChannelVolumeScale, 470, -22.5},  {"Balance", kBalanceScale, 150000, 200.0 / 3.0},
        {"Analog gain", kAnalogGainScale, 45000, 1.5},        {"Digital gain", kDigitalGainScale, 55000, -1.75},
        {"Master volume", kMasterVolumeScale, 3, -66.0},      {"Analog gain code", kAnalogGainCodeScale, 127, -0.14},
        {"Output meter", kOutputMeterScale, 1200, -1.0 * 6.0 * 120.0 / 230.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(c.scale.posToValue(c.position), c.value, 1e-12);
        EXPECT_EQ(c.scale.valueToPos(c.value), c.position);
    }
}

TEST(ScaleTables, AuxSendExamples) {
    // -3 dB is a corner, 95 times 10000; 6 dB is the top end, where the segment search runs past
    // the last segment.
    EXPECT_EQ(kAuxSendScale.valueToPos(-3.0), 950000);
    EXPECT_EQ(kAuxSendScale.valueToPos(6.0), 1320000);
    EXPECT_NEAR(kAuxSendScale.posToValue(500000), -30.0 + 40000.0 * 10.0 / 130000.0, 1e-12);
    EXPECT_NEAR(kAuxSendScale.posToValue(500000), -26.923, 5e-4);
    // Inside a coarse step the fine part counts: 5000 is half way along the first segment.
    EXPECT_DOUBLE_EQ(kAuxSendScale.posToValue(5000), -80.0);
    EXPECT_EQ(kAuxSendScale.valueToPos(-80.0), 5000);
}

TEST(ScaleTables, ValuesOutsideTheTableClampToItsEnds) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        std::int32_t position;
    };
    // Both infinities clamp like any other out-of-range value; only NaN is refused.
    const std::vector<Case> cases = {{-120.0, 0}, {-inf, 0}, {7.5, 1320000}, {inf, 1320000}};
    for (const Case& c : cases) EXPECT_EQ(kAuxSendScale.valueToPos(c.value), c.position) << c.value;
    // Positions past the last corner give the last value; below the first one the first segment extends.
    EXPECT_DOUBLE_EQ(kChannelVolumeScale.posToValue(5000), 6.0);
    // -5 is coarse -5, below the next corner's 10, so segment 0 extends down: -90 + (-5) * 20 / 10
    // = -100.
    EXPECT_DOUBLE_EQ(kChannelVolumeScale.posToValue(-5), -100.0);
}

TEST(ScaleTables, PositionsRoundHalfToEven) {
    // Two value units per position: odd values fall half way between two positions.
    const std::vector<ScalePoint> table = {{0, 0.0}, {1, 8.0}};
    struct Case {
        double value;
        std::int32_t position;
    };
    // 1, 3, 5 and 7 give 0.5, 1.5, 2.5 and 3.5 and round to 0, 2, 2 and 4; 2.2 gives 1.1 and plain
    // nearest rounding.
    const std::vector<Case> cases = {{1.0, 0}, {3.0, 2}, {5.0, 2}, {7.0, 4}, {2.2, 1}};
    for (const Case& c : cases) EXPECT_EQ(ScaleValueToPos(table, 1, 4, c.value), c.position) << c.value;
}

TEST(ScaleTables, FewerSegmentsThanPointsUseOnlyThoseSegments) {
    // The owner's segment count decides where the table ends.
    EXPECT_DOUBLE_EQ(ScalePosToValue(kMasterVolumeTable, 2, 132, 1), -60.0);
    // 0 dB clamps down to -60, the search runs past both segments and the position is that last
    // point's 6.
    EXPECT_EQ(ScaleValueToPos(kMasterVolumeTable, 2, 1, 0.0), 6);
}

TEST(ScaleTables, ArgumentFaultsAreRefused) {
    const std::vector<ScalePoint> flat = {{0, 0.0}, {0, 1.0}};
    // segments must lie between 1 and size minus 1 and step must be positive; the flat table fails
    // the rising-step check, and NaN passes the table checks before being refused.
    EXPECT_THROW(ScalePosToValue(kAuxSendTable, 14, 0, 10000), std::invalid_argument);  // 14 points, 13 segments
    EXPECT_THROW(ScalePosToValue(kAuxSendTable, 0, 0, 10000), std::invalid_argument);
    EXPECT_THROW(ScalePosToValue(kAuxSendTable, 13, 0, 0), std::invalid_argument);
    EXPECT_THROW(ScaleValueToPos(kAuxSendTable, 13, -1, 0.0), std::invalid_argument);
    EXPECT_THROW(ScaleValueToPos(flat, 1, 1, 0.5), std::invalid_argument);
    EXPECT_THROW(ScaleValueToPos(kAuxSendTable, 13, 10000, std::nan("")), std::invalid_argument);
}

TEST(Rounding, HalvesGoToTheEvenNeighbour) {
    struct Case {
        double in;
        double out;
    };
    // Negative halves go to the even neighbour too, so -2.5 goes up to -2 but -1.5 down to -2.
    const std::vector<Case> cases = {{0.5, 0},   {1.5, 2},   {2.5, 2},  {-0.5, 0}, {-1.5, -2},
                                     {-2.5, -2}, {2.4999, 2}, {2.5001, 3}, {-7.6, -8}, {3.0, 3}};
    for (const Case& c : cases) EXPECT_EQ(RoundHalfEven(c.in), c.out) << c.in;
}

TEST(Rounding, Int32Saturates) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(RoundToInt32(1e12), std::numeric_limits<std::int32_t>::max());
    // -infinity passes RoundHalfEven unchanged and saturates at the int32 minimum.
    EXPECT_EQ(RoundToInt32(-inf), std::numeric_limits<std::int32_t>::min());
    // -3.5 floors to -4, an even number, so the half goes down.
    EXPECT_EQ(RoundToInt32(-3.5), -4);
    EXPECT_THROW(RoundToInt32(std::nan("")), std::invalid_argument);
}

}  // namespace
}  // namespace cvpanel
