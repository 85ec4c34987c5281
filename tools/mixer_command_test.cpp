// `corvelmk mixer` as a user runs it: wrong arguments exit 2 before any request, a refused request exits 1
// with its status, and parameters set on the real driver's card read back.
#include "tools/card_command_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using cvtools::testing::CardCommandTest;
using cvtools::testing::Shown;
using cvtools::testing::StandInDevice;
using cvtools::testing::ToolRun;
using ::testing::HasSubstr;

using MixerCommandTest = CardCommandTest;

TEST_F(MixerCommandTest, WrongArgumentsExitWithTwoAndSayWhy) {
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"mixer"}, "subcommand"},
        {{"mixer", "put", "0", "0", "0", "1", "0"}, "put"},
        {{"mixer", "get", "0", "0", "0", "1"}, "SUB is required"},
        {{"mixer", "set", "0", "0", "0", "1", "0"}, "VALUE is required"},
        {{"mixer", "get", "8", "0", "0", "1", "0"}, "CARD must be a card number from 0 to 7"},
        {{"mixer", "get", "0", "x", "0", "1", "0"}, "MODULE, CHANNEL and SUB must be numbers"},
        {{"mixer", "get", "0", "0", "0", "1", "0x100000000"}, "MODULE, CHANNEL and SUB must be numbers"},
        {{"mixer", "get", "0", "0", "0", "Gain", "0"}, "PARAM must be a number, or the name of a parameter"},
        // A name of the outputs module does not address a channel.
        {{"mixer", "get", "0", "0", "0", "Out_Mute", "0"}, "of module 0"},
        {{"mixer", "set", "0", "0", "0", "1", "0", "loud"}, "VALUE must be a 32-bit number"},
    };
    for (const auto& c : cases) {
        const ToolRun result = run(c.args);
        EXPECT_EQ(result.exitCode, 2) << Shown(c.args) << "\n" << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.said)) << Shown(c.args);
        EXPECT_EQ(result.out, "") << Shown(c.args);
    }
}

TEST_F(MixerCommandTest, FailedRequestsExitWithOneAndTheirStatus) {
    const ToolRun absent = run({"mixer", "get", "0", "0", "0", "1", "0"});
    EXPECT_EQ(absent.exitCode, 1);
    EXPECT_THAT(absent.err, HasSubstr("status=0xC000000E"));

    StandInDevice device(runtimeDir(), "\\DosDevices\\corvelmkCrd000", 0, {0, 0xC000000D, 0, {}});
    const ToolRun refused = run({"mixer", "set", "0", "0", "0", "1", "0", "100"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.err, HasSubstr("parameter set failed: status=0xC000000D"));
    EXPECT_EQ(refused.out, "");
}

#ifdef CORVELMKD_REAL
TEST_F(MixerCommandTest, ParametersSetOnTheRealDriversCardReadBack) {
    ASSERT_TRUE(startMachine());
    const struct {
        std::vector<std::string> args;
        std::string out;
    } steps[] = {
        // Channel 0's gain starts at 0 dB.
        {{"mixer", "get", "0", "0", "0", "1", "0"}, "result=1 value=32768\n"},
        {{"mixer", "set", "0", "0", "0", "1", "0", "16384"}, "result=1 value=16384\n"},
        {{"mixer", "get", "0", "0", "0", "Chn_Gain", "0"}, "result=1 value=16384\n"},
        // Aux bus 5 of channel 19, then its neighbour stays untouched.
        {{"mixer", "set", "0", "0", "19", "Chn_Bus_Vol", "5", "0x8000"}, "result=1 value=32768\n"},
        {{"mixer", "get", "0", "0", "19", "2", "4"}, "result=1 value=0\n"},
        {{"mixer", "set", "0", "2", "5", "Out_Mute", "0", "1"}, "result=1 value=1\n"},
        // Addresses outside the table: the driver's "not done", which is an answer, not a failure.
        {{"mixer", "get", "0", "0", "20", "1", "0"}, "result=-10 value=0\n"},
        {{"mixer", "get", "0", "0", "0", "2", "-1"}, "result=-10 value=0\n"},
        {{"mixer", "set", "0", "3", "0", "0", "0", "1"}, "result=-10\n"},
    };
    for (const auto& step : steps) {
        const ToolRun result = run(step.args);
        EXPECT_EQ(result.exitCode, 0) << Shown(step.args) << "\n" << result.err;
        EXPECT_EQ(result.out, step.out) << Shown(step.args);
    }
}
#endif

}  // namespace
