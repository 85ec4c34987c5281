// `corvelmk config` as a user runs it: wrong arguments exit 2 before the card is asked anything, failed or
// refused requests exit 1, and a field set on the real driver's card shows in the block and in the registry.
#include "shared/config_block.h"
#include "tools/card_command_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace {

using cvtools::testing::CardCommandTest;
using cvtools::testing::Shown;
using cvtools::testing::StandInDevice;
using cvtools::testing::ToolRun;
using ::testing::HasSubstr;

using ConfigCommandTest = CardCommandTest;

constexpr const char* kCard0 = "\\DosDevices\\corvelmkCrd000";

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// No machine runs here, so exit 2 (not the 1 of an unreachable card) also shows nothing was sent.
TEST_F(ConfigCommandTest, WrongArgumentsExitWithTwoAndSayWhy) {
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"config"}, "subcommand"},
        {{"config", "list", "0"}, "list"},
        {{"config", "show"}, "CARD is required"},
        {{"config", "show", "8"}, "CARD must be a card number from 0 to 7"},
        {{"config", "set", "0", "DefaultRate"}, "VALUE is required"},
        {{"config", "set", "0", "NoSuchField", "1"}, "no configuration field is named NoSuchField"},
        {{"config", "set", "0", "defaultrate", "48000"}, "no configuration field is named defaultrate"},
        {{"config", "set", "0", "BoardVendor", "1"}, "BoardVendor is reported by the card and cannot be changed"},
        {{"config", "set", "0", "Edition", "1"}, "cannot be changed"},
        {{"config", "set", "0", "BlockInterruptCount", "0"}, "cannot be changed"},
        {{"config", "set", "0", "SrcActive_Src_0", "0"}, "cannot be changed"},
        {{"config", "set", "0", "DefaultRate", "fast"}, "DefaultRate takes a sample rate in Hz above 0, not fast"},
        {{"config", "set", "0", "DefaultRate", "0"}, "DefaultRate takes a sample rate"},
        {{"config", "set", "0", "StartApp", "2"}, "StartApp takes 0, 1, true or false"},
        {{"config", "set", "0", "ClockMode", "-1"}, "ClockMode takes an unsigned 32-bit number"},
        {{"config", "set", "9", "ClockMode", "1"}, "CARD must be"},
    };
    for (const auto& c : cases) {
        const ToolRun result = run(c.args);
        EXPECT_EQ(result.exitCode, 2) << Shown(c.args) << "\n" << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.said)) << Shown(c.args);
        EXPECT_EQ(result.out, "") << Shown(c.args);
    }
}

// A stand-in device's answer (built field by field: GCC 12 misreads brace-built replies in an array as
// uninitialised in release builds).
cvhost::DeviceReply Answer(std::uint32_t status, std::uint64_t information, std::vector<std::uint8_t> output) {
    cvhost::DeviceReply reply;
    reply.status = status;
    reply.information = information;
    reply.output = std::move(output);
    return reply;
}

TEST_F(ConfigCommandTest, FailedRequestsExitWithOneAndSayWhy) {
    const ToolRun absent = run({"config", "show", "0"});
    EXPECT_EQ(absent.exitCode, 1);
    EXPECT_THAT(absent.err, HasSubstr("status=0xC000000E"));

    const struct {
        const char* what;
        std::vector<std::string> args;
        cvhost::DeviceReply answer;
        std::string said;
    } cases[] = {
        {"refused read", {"config", "show", "0"}, Answer(0xC0000023, 0, {}), "configuration read failed: status=0xC0000023"},
        {"short block", {"config", "show", "0"}, Answer(0, 100, std::vector<std::uint8_t>(100)),
         "configuration read returned 100 bytes instead of 920"},
        {"refused query", {"config", "set", "0", "DefaultRate", "48000"}, Answer(0xC0000010, 0, {}),
         "configurable query failed: status=0xC0000010"},
        // A channel pair is open: like the settings dialog, nothing is written.
        {"card in use", {"config", "set", "0", "DefaultRate", "48000"}, Answer(0, 4, {0, 0, 0, 0}),
         "card 0 is in use (a channel pair is open)"},
    };
    for (const auto& c : cases) {
        StandInDevice device(runtimeDir(), kCard0, 0, c.answer);
        const ToolRun result = run(c.args);
        EXPECT_EQ(result.exitCode, 1) << c.what << "\n" << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.said)) << c.what;
        EXPECT_EQ(result.out, "") << c.what;
    }
}

#ifdef CORVELMKD_REAL
TEST_F(ConfigCommandTest, ShowPrintsEveryNamedFieldInBlockOrder) {
    ASSERT_TRUE(startMachine());
    const ToolRun shown = run({"config", "show", "0"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    const std::vector<std::string> lines = Lines(shown.out);
    ASSERT_EQ(lines.size(), cvwire::kConfigFields.size()) << shown.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind(std::string(cvwire::kConfigFields[i].name) + " = ", 0), 0u) << lines[i];
    }
    EXPECT_THAT(shown.out, HasSubstr("BoardVendor = 0x31333832 \"1382\"\nBoardDevice = 0x34343434 \"4444\"\nBoardRevision = 12345\n"));
    EXPECT_THAT(shown.out, HasSubstr("\nDefaultRate = 44100\nKeepLastRate = 1\n"));
    EXPECT_THAT(shown.out, HasSubstr("\nDmaNumBlocks = 16\n"));
}

TEST_F(ConfigCommandTest, SetChangesOneFieldThatTheCardAndTheRegistryKeep) {
    ASSERT_TRUE(startMachine());
    const ToolRun before = run({"config", "show", "0"});
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"config", "set", "0", "DefaultRate", "48000"}, "DefaultRate = 48000\n"},
        {{"config", "set", "0", "KeepLastRate", "false"}, "KeepLastRate = 0\n"},
        {{"config", "set", "0", "MsgRate", "true"}, "MsgRate = 1\n"},
        {{"config", "set", "0", "cnd0_PrefCsrc", "0x2"}, "cnd0_PrefCsrc = 2\n"},
    };
    for (const auto& c : cases) {
        const ToolRun result = run(c.args);
        EXPECT_EQ(result.exitCode, 0) << Shown(c.args) << "\n" << result.err;
        EXPECT_EQ(result.out, c.out) << Shown(c.args);
    }
    // Only the fields set changed (the interrupt count is live and moves on its own).
    const std::vector<std::string> was = Lines(before.out), now = Lines(run({"config", "show", "0"}).out);
    ASSERT_EQ(was.size(), now.size());
    std::vector<std::string> changed;
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (was[i] != now[i] && now[i].rfind("BlockInterruptCount", 0) != 0) changed.push_back(now[i]);
    }
    EXPECT_THAT(changed, ::testing::ElementsAre("MsgRate = 1", "DefaultRate = 48000", "KeepLastRate = 0",
                                                "cnd0_PrefCsrc = 2"));
    // The running card saved its settings at once.
    const ToolRun exported = run({"reg", "export"});
    EXPECT_THAT(exported.out, HasSubstr("\"DefaultRate\"=dword:0000bb80"));
    EXPECT_THAT(exported.out, HasSubstr("\"KeepLastRate\"=dword:00000000"));
}

// The card keeps a value it cannot work with, so a set of one says so at once and a show marks it, naming the
// real cause rather than leaving it to a pair that will not open after the next start.
TEST_F(ConfigCommandTest, AValueTheCardCannotWorkWithIsKeptAndSaidSo) {
    ASSERT_TRUE(startMachine());
    const ToolRun set = run({"config", "set", "0", "DmaNumBlocks", "510"});
    EXPECT_EQ(set.exitCode, 0) << set.err;
    EXPECT_THAT(set.out, HasSubstr("DmaNumBlocks = 510  (out of range: gives a DMA ring too long"));
    EXPECT_THAT(set.err, HasSubstr("warning: DmaNumBlocks = 510 gives a DMA ring too long"));
    const ToolRun fine = run({"config", "set", "0", "DmaNumBlocks", "32"});
    EXPECT_EQ(fine.out, "DmaNumBlocks = 32\n");
    EXPECT_EQ(fine.err, "");
    ASSERT_EQ(run({"config", "set", "0", "ClockMode", "9"}).exitCode, 0);
    const ToolRun shown = run({"config", "show", "0"});
    EXPECT_THAT(shown.out, HasSubstr("\nClockMode = 9  (out of range: is not a clock mode (1-5))\n"));
    EXPECT_THAT(shown.out, HasSubstr("\nDmaNumBlocks = 32\n"));
}

// Sets of different fields that run at the same time each keep their change: each reads, changes and writes
// the whole block, and one that ran between another's read and write used to undo that change.
TEST_F(ConfigCommandTest, ParallelSetsOfDifferentFieldsKeepBothChanges) {
    ASSERT_TRUE(startMachine());
    for (int round = 0; round < 12; ++round) {
        const std::string rate = std::to_string(44100 + round);
        const std::string source = std::to_string(round % 5);
        const std::filesystem::path scratchA = dir / ("a" + std::to_string(round));
        const std::filesystem::path scratchB = dir / ("b" + std::to_string(round));
        std::filesystem::create_directories(scratchA);
        std::filesystem::create_directories(scratchB);
        const auto first = start({"config", "set", "0", "DefaultRate", rate}, scratchA);
        const auto second = start({"config", "set", "0", "cnd0_PrefCsrc", source}, scratchB);
        const ToolRun a = cvtools::testing::FinishTool(first), b = cvtools::testing::FinishTool(second);
        ASSERT_EQ(a.exitCode, 0) << a.err;
        ASSERT_EQ(b.exitCode, 0) << b.err;
        const ToolRun shown = run({"config", "show", "0"});
        EXPECT_THAT(shown.out, HasSubstr("\nDefaultRate = " + rate + "\n")) << "round " << round;
        EXPECT_THAT(shown.out, HasSubstr("\ncnd0_PrefCsrc = " + source + "\n")) << "round " << round;
    }
}
#endif

}  // namespace
