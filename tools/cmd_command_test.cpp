// `corvelmk cmd` as a user runs it: wrong arguments exit 2 before any request, failed requests exit 1 with
// their status, and numbered commands reach the real driver's card and print its answer.
#include "tools/card_command_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using cvtools::testing::CardCommandTest;
using cvtools::testing::Shown;
using cvtools::testing::StandInDevice;
using cvtools::testing::ToolRun;
using ::testing::HasSubstr;

using CmdCommandTest = CardCommandTest;

constexpr const char* kCard0 = "\\DosDevices\\corvelmkCrd000";

TEST_F(CmdCommandTest, WrongArgumentsExitWithTwoAndSayWhy) {
    std::vector<std::string> tooManyWords = {"cmd", "write", "0", "14"};
    tooManyWords.insert(tooManyWords.end(), 68, "0");
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"cmd", "read", "0"}, "N is required"},
        {{"cmd", "peek", "0", "32"}, "must be read or write, not peek"},
        {{"cmd", "read", "8", "32"}, "CARD must be a card number from 0 to 7"},
        {{"cmd", "read", "x", "32"}, "CARD must be a card number"},
        {{"cmd", "read", "0", "abc"}, "N must be a command number"},
        {{"cmd", "write", "0", "14", "0x1FFFFFFFF"}, "WORD 0x1FFFFFFFF is not a 32-bit number"},
        {{"cmd", "write", "0", "14", "-0x80000001"}, "WORD -0x80000001 is not a 32-bit number"},
        {{"cmd", "write", "0", "14", "1x"}, "WORD 1x is not"},
        {tooManyWords, "at most 67 WORDs (268 bytes)"},
        {{"cmd", "read", "0", "32", "--len", "12601"}, "--len must be a number of payload bytes up to 12600"},
        {{"cmd", "read", "0", "32", "--len", "many"}, "--len must be"},
    };
    for (const auto& c : cases) {
        const ToolRun result = run(c.args);
        EXPECT_EQ(result.exitCode, 2) << Shown(c.args) << "\n" << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.said)) << Shown(c.args);
        EXPECT_EQ(result.out, "") << Shown(c.args);
    }
}

TEST_F(CmdCommandTest, WithoutAMachineTheRequestFailsWithItsStatus) {
    const ToolRun result = run({"cmd", "read", "0", "32"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.err, HasSubstr("cannot reach \\DosDevices\\corvelmkCrd000"));
    EXPECT_THAT(result.err, HasSubstr("status=0xC000000E"));
    EXPECT_EQ(result.out, "");
}

TEST_F(CmdCommandTest, ARefusedOpenOrRequestExitsWithOneAndItsStatus) {
    {
        StandInDevice device(runtimeDir(), kCard0, 0xC0000022, {});
        const ToolRun result = run({"cmd", "read", "0", "32"});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_THAT(result.err, HasSubstr("refused with status 0xC0000022"));
        EXPECT_EQ(result.out, "");
    }
    StandInDevice device(runtimeDir(), kCard0, 0, {0, 0xC0000010, 0, {}});
    const ToolRun result = run({"cmd", "write", "0", "13", "16", "0", "0"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.err, HasSubstr("command 13 failed: status=0xC0000010"));
    EXPECT_EQ(result.out, "");
}

// Responses the real driver does not give: a payload that ends in a partial word, and a length word that
// claims more than the buffer holds.
TEST_F(CmdCommandTest, ThePayloadIsPrintedAsWordsAndALengthBeyondTheBufferIsRefused) {
    {
        std::vector<std::uint8_t> response(8 + 12600, 0);
        const std::uint8_t head[] = {1, 0, 0, 0, 6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xAB, 0x0C};
        std::copy(std::begin(head), std::end(head), response.begin());
        StandInDevice device(runtimeDir(), kCard0, 0, {0, 0, 14, response});
        const ToolRun result = run({"cmd", "read", "0", "77"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, "result=1 length=6\n    0: 0xFFFFFFFF (-1)\n    4: bytes ab 0c\n");
    }
    std::vector<std::uint8_t> response(8 + 16, 0);
    const std::uint8_t head[] = {1, 0, 0, 0, 17, 0, 0, 0};
    std::copy(std::begin(head), std::end(head), response.begin());
    StandInDevice device(runtimeDir(), kCard0, 0, {0, 0, 24, response});
    const ToolRun result = run({"cmd", "read", "0", "77", "--len", "16"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.err, HasSubstr("the response claims 17 payload bytes, the buffer holds 16"));
    EXPECT_EQ(result.out, "");
}

#ifdef CORVELMKD_REAL
TEST_F(CmdCommandTest, NumberedCommandsReachTheRealDriversCard) {
    ASSERT_TRUE(startMachine());
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        // The board identity: vendor "1382" and device "4444" as packed digits, revision "09", build, edition.
        {{"cmd", "read", "0", "32"},
         "result=1 length=20\n    0: 0x31333832 (825440306) 0x34343434 (875836468) 0x00003039 (12345) "
         "0x00000000 (0)\n   16: 0x00000000 (0)\n"},
        {{"cmd", "read", "0", "1"}, "result=-10 length=0\n"},
        {{"cmd", "write", "0", "1", "5", "6"}, "result=-10 length=0\n"},
        {{"cmd", "write", "0", "100"}, "result=-11 length=0\n"},
        // The clock-source list needs 9220 payload bytes: too small a buffer is the driver's "not done".
        {{"cmd", "read", "0", "2", "--len", "4000"}, "result=-10 length=0\n"},
        // Block size, accept-any-revision and loopback as the card holds them.
        {{"cmd", "read", "0", "13"}, "result=1 length=12\n    0: 0x00000010 (16) 0x00000000 (0) 0x00000000 (0)\n"},
        // A register slot's shadow: selector 0 and a negative offset name none.
        {{"cmd", "read", "0", "15", "0", "-4", "0"}, "result=-10 length=0\n"},
    };
    for (const auto& c : cases) {
        const ToolRun result = run(c.args);
        EXPECT_EQ(result.exitCode, 0) << Shown(c.args) << "\n" << result.err;
        EXPECT_EQ(result.out, c.out) << Shown(c.args) << "\n" << result.out;
    }

    // No card 3 in this machine.
    const ToolRun missing = run({"cmd", "read", "3", "32"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_THAT(missing.err, HasSubstr("cannot reach \\DosDevices\\corvelmkCrd003"));
}
#endif

}  // namespace
