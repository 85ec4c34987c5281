// `corvelmk meters`: the level text and bars and the pair names on their own.
#include "shared/meter_block.h"
#include "tools/meter_pairs.h"
#include "tools/meter_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace {

using cvwire::MeterBlock;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kEveryPairName =
    "in1-2, aes-in, out1-2, aes-out, mix-out1, mix-out2, tdm-in1, tdm-in2, tdm-in3, tdm-in4, tdm-out1, tdm-out2, "
    "tdm-out3, tdm-out4";

TEST(MeterViewTest, LevelsInDecibels) {
    const struct {
        std::int32_t level;
        std::string text;
    } cases[] = {
        {0, "-inf"},
        {-5, "-inf"},
        {0xFFFF, "0.0"},
        {65536, "0.0"},  // a sum at its ceiling
        {65534, "0.0"},  // not "-0.0"
        {32768, "-6.0"},
        {6554, "-20.0"},
        {1, "-96.3"},
    };
    for (const auto& c : cases) EXPECT_EQ(cvtools::LevelDb(c.level), c.text) << c.level;
}

TEST(MeterViewTest, BarsFollowTheDecibelsDownToTheFloor) {
    const struct {
        std::int32_t level;
        std::string bar;
    } cases[] = {
        {0, "----------"},
        {0xFFFF, "##########"},
        {0x7FFFFFFF, "##########"},  // above full scale: full, no more
        {2072, "#####-----"},        // -30 dB: half
        {6554, "#######---"},        // -20 dB
        {66, "----------"},          // just above the -60 dB floor
        {1, "----------"},           // below it
    };
    for (const auto& c : cases) EXPECT_EQ(cvtools::LevelBar(c.level, 10), c.bar) << c.level;
}

TEST(MeterViewTest, StateWordsInWords) {
    const struct {
        std::int32_t state;
        std::string text;
    } cases[] = {{1, "playing"}, {0, "not playing"}, {-49, "not on its clock"}, {-1, "no free slot"}, {7, "state 7"}};
    for (const auto& c : cases) EXPECT_EQ(cvtools::MeterStateText(c.state), c.text) << c.state;
}

// The names cover the block: each of the 36 records is asked for exactly once when everything is chosen.
TEST(MeterPairsTest, EveryRecordBelongsToOneName) {
    const std::vector<std::size_t> records = cvtools::SelectedRecords(cvtools::EveryPair(true));
    const std::set<std::size_t> distinct(records.begin(), records.end());
    EXPECT_EQ(records.size(), cvwire::kMeterRecordCount);
    EXPECT_EQ(distinct.size(), cvwire::kMeterRecordCount);
    EXPECT_EQ(*distinct.rbegin(), cvwire::kMeterRecordCount - 1);
    EXPECT_EQ(cvtools::MeterPairNameList(), kEveryPairName);
}

TEST(MeterPairsTest, ListsPickPairsInRecordOrder) {
    const struct {
        std::string list;
        std::vector<std::size_t> records;  // the records asked for; empty: refused with `error`
        std::string error;
    } cases[] = {
        {"in1-2", {0, 1}, ""},
        {"tdm-out4,aes-in,tdm-out4", {2, 3, 26, 27}, ""},
        {"mix-out2,tdm-in1", {10, 11, 12, 13}, ""},
        {"", {}, "--pairs is empty; the pairs are " + kEveryPairName},
        {"in1-2,", {}, "--pairs has an empty name; the pairs are "},
        {"in1-2,,aes-in", {}, "--pairs has an empty name"},
        {"in3-4", {}, "no pair is named \"in3-4\"; the pairs are " + kEveryPairName},
        {"IN1-2", {}, "no pair is named \"IN1-2\""},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto pairs = cvtools::ParseMeterPairs(c.list, error);
        if (c.records.empty()) {
            EXPECT_FALSE(pairs) << c.list;
            EXPECT_THAT(error, HasSubstr(c.error)) << c.list;
            continue;
        }
        ASSERT_TRUE(pairs) << c.list << ": " << error;
        EXPECT_EQ(cvtools::SelectedRecords({*pairs, false}), c.records) << c.list;
    }
}

// Each column reads its own word: a read-out whose words all differ shows which went where.
TEST(MeterViewTest, TheTableShowsEachWordInItsColumn) {
    MeterBlock block;
    block.setWord(0, cvwire::kMeterInput, 0xFFFF);
    block.setWord(0, cvwire::kMeterPostGain, 32768);
    block.setWord(0, cvwire::kMeterPostFader, 6554);
    block.setWord(0, cvwire::kMeterSend, 1);
    block.setWord(0, cvwire::kMeterClip, 1);
    block.setWord(0, cvwire::kMeterState, 1);
    block.setWord(1, cvwire::kMeterState, -1);
    block.setWord(29, cvwire::kMeterInput, 32768);
    block.setWord(29, cvwire::kMeterSend, 6554);
    block.setWord(29, cvwire::kMeterState, 1);

    const std::string table = cvtools::MeterTable(block, {{0}, true});
    EXPECT_THAT(table, HasSubstr("in1-2     left      0.0       -6.0       -20.0  clip  playing\n"));
    EXPECT_THAT(table, HasSubstr("in1-2     right    -inf       -inf        -inf  -     no free slot\n"));
    EXPECT_THAT(table, HasSubstr("master-r     -6.0         -20.0  playing\n"));
    EXPECT_THAT(table, HasSubstr("bus5         -inf          -inf  not playing\n"));
    EXPECT_THAT(table, Not(HasSubstr("aes-in")));
    EXPECT_THAT(cvtools::MeterTable(block, {{0}, false}), Not(HasSubstr("master")));
}

TEST(MeterViewTest, FramesRedrawInPlaceOnlyOnATerminal) {
    MeterBlock block;
    block.setWord(2, cvwire::kMeterInput, 0xFFFF);
    block.setWord(2, cvwire::kMeterState, 1);
    const std::vector<std::string> lines = cvtools::WatchFrameLines(block, {{1}, false});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "aes-in    L |" + std::string(32, '#') + "|    0.0 -    playing");
    EXPECT_EQ(lines[1], "aes-in    R |" + std::string(32, '-') + "|   -inf -    not playing");
    EXPECT_EQ(cvtools::WatchFrameLines(block, {{1}, true}).size(), 2u + cvwire::kMeterSumRecords);

    const std::vector<std::string> frame = {"one", "two", "three"};
    EXPECT_EQ(cvtools::FrameOutput(frame, 0, true), "one\x1b[K\ntwo\x1b[K\nthree\x1b[K\n");
    EXPECT_EQ(cvtools::FrameOutput(frame, 3, true), "\x1b[3A\rone\x1b[K\ntwo\x1b[K\nthree\x1b[K\n");
    EXPECT_EQ(cvtools::FrameOutput(frame, 3, false), "one\ntwo\nthree\n");
}

}  // namespace
