// `corvelmk clock` as a user runs it: wrong arguments exit 2 before anything is asked, `clock show` prints the
// sources as the card's clock section has them, and `clock watch` prints the rate a stream sets as the card
// reports it.
#include "tools/card_command_testing.h"
#include "tools/tool_run_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using cvtools::testing::CardCommandTest;
using cvtools::testing::FinishTool;
using cvtools::testing::RunningTool;
using cvtools::testing::Shown;
using cvtools::testing::ToolRun;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

using ClockCommandTest = CardCommandTest;

// No machine runs here, so exit 2 (not the 1 of an unreachable card) also shows nothing was sent.
TEST_F(ClockCommandTest, WrongArgumentsExitWithTwoAndSayWhy) {
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"clock"}, "subcommand"},
        {{"clock", "show"}, "CARD is required"},
        {{"clock", "show", "8"}, "CARD must be a card number from 0 to 7"},
        {{"clock", "watch", "x"}, "CARD must be a card number from 0 to 7"},
        {{"clock", "watch", "0", "--count", "0"}, "--count must be a number of events from 1 on"},
        {{"clock", "watch", "0", "--count", "-3"}, "--count must be a number of events from 1 on"},
    };
    for (const auto& c : cases) {
        const ToolRun result = run(c.args);
        EXPECT_EQ(result.exitCode, 2) << Shown(c.args);
        EXPECT_THAT(result.err, HasSubstr(c.said)) << Shown(c.args);
    }
}

TEST_F(ClockCommandTest, AStoppedMachineIsReportedWithTheCard) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"clock", "show", "0"},
                                                 std::vector<std::string>{"clock", "watch", "0", "--count", "1"}}) {
        const ToolRun result = run(args);
        EXPECT_EQ(result.exitCode, 1) << Shown(args);
        EXPECT_THAT(result.err, HasSubstr("card 0: ")) << Shown(args);
        EXPECT_THAT(result.err, HasSubstr("is the machine running with card 0?")) << Shown(args);
    }
}

TEST_F(ClockCommandTest, ShowPrintsEverySourceAndWatchSeesTheRateAStreamSets) {
    ASSERT_TRUE(startMachine());
    const ToolRun shown = run({"clock", "show", "0"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_THAT(shown.out, HasSubstr("card 0: clock mode 2 (96 kHz), speed bits 2\n"));
    EXPECT_THAT(shown.out, HasSubstr("sync group: current Internal, selected Internal, preferred Internal"));
    // The internal clock runs at the default rate inside the 96 kHz mode's window narrowed to 6000 Hz.
    EXPECT_THAT(shown.out, MatchesRegex("(.|\n)*\n0 +Internal +6000-164000 +44100 +44100 +44100 +unwatched +0 +current "
                                        " selected  preferred  runs at 44100 Hz\n(.|\n)*"));
    EXPECT_THAT(shown.out, MatchesRegex("(.|\n)*\n2 +AES Input 1 +16000-136000 +0 +0 +0 +no lock +0\n(.|\n)*"));
    EXPECT_THAT(shown.out, HasSubstr("the group is idle\n"));

    const ToolRun watched = WatchAStreamAt96k();
    EXPECT_EQ(watched.exitCode, 0) << watched.err;
    EXPECT_THAT(watched.out, HasSubstr("\nrate 96000 Hz\n"));
    EXPECT_THAT(run({"clock", "show", "0"}).out, HasSubstr("runs at 96000 Hz"));
}

}  // namespace
