/*
 * Tests ConfigValueProblem: the default block must raise no problem, each single changed value
 * must be judged as expected, and the rate fields must be checked against each other.
 */
#include "shared/config_ranges.h"

#include <gtest/gtest.h>

#include <string>

namespace cvwire {
namespace {

TEST(ConfigRanges, TheDefaultBlockWorksOnTheCard) {
    const ConfigBlock block = ConfigBlock::Defaults();
    for (const ConfigField& field : kConfigFields) {
        EXPECT_FALSE(ConfigValueProblem(block, field).has_value()) << field.name;
    }
}

// One changed field each, on the default block.
TEST(ConfigRanges, ValuesTheCardCannotWorkWithAreNamed) {
    struct Case {
        const ConfigField& field;
        std::uint32_t value;
        bool works;
    };
    // DefaultRate 192001 is within the card's rates but above the default RestrictedRateMax of
    // 192000, and 5999 is below the default RestrictedRateMin of 6000. DmaNumBlocks 0x210 masks to
    // 0x010, which works but differs from the stored value. KeepLastRate has no rule, so any value
    // passes.
    const Case cases[] = {
        {cfg::kClockMode, 0, false},          {cfg::kClockMode, 1, true},
        {cfg::kClockMode, 5, true},           {cfg::kClockMode, 3000345271u, false},
        {cfg::kDefaultRate, 632108368, false}, {cfg::kDefaultRate, 192000, true},
        {cfg::kDefaultRate, 192001, false},   {cfg::kDefaultRate, 5999, false},
        {cfg::kRestrictedRateMin, 1799, false}, {cfg::kRestrictedRateMin, 192001, false},
        {cfg::kRestrictedRateMax, 272000, true}, {cfg::kRestrictedRateMax, 272001, false},
        {cfg::kDmaNumBlocks, 2, true},        {cfg::kDmaNumBlocks, 256, true},
        {cfg::kDmaNumBlocks, 258, false},     {cfg::kDmaNumBlocks, 510, false},
        {cfg::kDmaNumBlocks, 0, false},       {cfg::kDmaNumBlocks, 1, false},
        {cfg::kDmaNumBlocks, 1242378609, false}, {cfg::kDmaNumBlocks, 0x210, false},
        {cfg::kPrefCsrc, 4, true},            {cfg::kPrefCsrc, 5, false},
        {cfg::kSyncBusClock, 7, false},       {cfg::kAsioDefClkSrc, 9, false},
        {cfg::kGsifDefClkSrc, 0xFFFFFFFF, false}, {cfg::kClockSwitchMode, 2, true},
        {cfg::kClockSwitchMode, 3, false},    {cfg::kStartStopMode, 3, false},
        {cfg::kWcMode, 6, true},              {cfg::kWcMode, 7, false},
        {cfg::kWcMode, 0, false},             {cfg::kKeepLastRate, 0xFFFFFFFF, true},
    };
    // Each case starts from a fresh default block, so only its one field differs.
    for (const Case& c : cases) {
        ConfigBlock block = ConfigBlock::Defaults();
        block.set(c.field, c.value);
        const auto problem = ConfigValueProblem(block, c.field);
        EXPECT_EQ(!problem.has_value(), c.works) << c.field.name << " = " << c.value;
        if (problem) {
            // Any reported problem must carry some text.
            EXPECT_FALSE(problem->empty());
        }
    }
}

// With min 48000 above max 44100, the min is flagged and DefaultRate 44100 falls below the min.
// The max itself has no check against the min, so it passes.
TEST(ConfigRanges, RatesAreJudgedAgainstEachOther) {
    ConfigBlock block = ConfigBlock::Defaults();
    block.set(cfg::kRestrictedRateMin, 48000);
    block.set(cfg::kRestrictedRateMax, 44100);
    EXPECT_EQ(ConfigValueProblem(block, cfg::kRestrictedRateMin),
              std::optional<std::string_view>("lies above RestrictedRateMax"));
    EXPECT_TRUE(ConfigValueProblem(block, cfg::kDefaultRate).has_value());
    EXPECT_FALSE(ConfigValueProblem(block, cfg::kRestrictedRateMax).has_value());
}

}  // namespace
}  // namespace cvwire
