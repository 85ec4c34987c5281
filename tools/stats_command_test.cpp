// `corvelmk stats` against the machine with the real driver: each started card's counters, latencies and pairs,
// the watch's views, a stopped machine; and `stream play --strict`, whose exit code follows the blocks it missed.
#include "tools/card_command_testing.h"
#include "tools/stats_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace {

using cvtools::testing::CardCommandTest;
using cvtools::testing::Shown;
using cvtools::testing::ToolRun;
using cvtools::testing::WriteSilentWav;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

class StatsCommandTest : public CardCommandTest {};

TEST(StatsViewTest, ShowsThePairsInUseAndTheShareOverTheInterval) {
    cvhost::MachineStats before;
    before.cpuNs = 1'000'000'000;
    before.wallNs = 10'000'000'000;
    cvhost::MachineStats now = before;
    now.cpuNs += 50'000'000;
    now.wallNs += 1'000'000'000;
    now.cards.push_back({0, 2, 48000, 256, 500, 3, 498, 4096, 30'000, 2'500'000, 480, 9'000, 70'000, 1'200'000, 503, 1, 0});
    now.pairs.push_back({0, true, "Corvel MK 1-2", true, true, 48000, 2, 1});
    now.pairs.push_back({0, false, "Corvel MK 1-2", false, false, 0, 0, 0});
    now.pairs.push_back({0, false, "Corvel MK 3-4", false, false, 0, 0, 4});
    const std::string view = cvtools::FormatStatsView(now, &before, false);
    EXPECT_THAT(view, HasSubstr("card 0 (slot 2): 48000 Hz, ring 256 frames, 500 blocks, 3 missed\n"));
    EXPECT_THAT(view, HasSubstr("interrupt to DPC: p50 4.1 µs, p99 30.0 µs, max 2.50 ms (498 blocks)\n"));
    EXPECT_THAT(view, HasSubstr("DPC to client: p50 9.0 µs, p99 70.0 µs, max 1.20 ms (480 wake-ups)\n"));
    EXPECT_THAT(view, HasSubstr("board: 503 halves, 1 without an interrupt, 0 not moved\n"));
    EXPECT_THAT(view, MatchesRegex("(.|\n)*Corvel MK 1-2 +play +running +48000 +3\n(.|\n)*"));
    EXPECT_THAT(view, MatchesRegex("(.|\n)*Corvel MK 3-4 +record +closed +0 +4\n(.|\n)*"));
    EXPECT_THAT(view, Not(HasSubstr("record  closed              0        0"))) << "an idle pair is left out";
    EXPECT_THAT(view, HasSubstr("machine: 5.0 % of a core over the last interval\n"));
    EXPECT_THAT(cvtools::FormatStatsView(now, nullptr, true), HasSubstr("machine: 9.5 % of a core since it started\n"));
    EXPECT_EQ(cvtools::FormatStatsView(before, nullptr, false), "no started cards\nmachine: 10.0 % of a core since it started\n");
    EXPECT_THAT(view, Not(HasSubstr("audio stack"))) << "no device had a pin";

    now.pins.push_back({0, true, "Corvel MK 1-2", true, 1, 2});
    now.pins.push_back({0, false, "Corvel MK 3-4", false, 0, 0});
    const std::string pins = cvtools::FormatStatsView(now, &before, false);
    EXPECT_THAT(pins, MatchesRegex("(.|\n)*audio stack:\n +device +direction +card +pin +xruns +client +machine\n"
                                   "  Corvel MK 1-2 +playback +0 +open +3 +1 +2\n"
                                   "  Corvel MK 3-4 +capture +0 +closed +0 +0 +0\n(.|\n)*"));
}

TEST_F(StatsCommandTest, AStoppedMachineIsSaidSo) {
    const ToolRun result = run({"stats"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.err, HasSubstr("machine is not running"));
}

TEST_F(StatsCommandTest, EveryStartedCardWithItsPairsAndAWatch) {
    ASSERT_TRUE(startMachine());
    const std::string wav = (dir / "silence.wav").string();
    WriteSilentWav(wav, 4800);
    const ToolRun played = run({"stream", "play", "0", "Corvel MK 1-2", wav, "--strict"});
    // Through the audio stack: --strict fails exactly when the pin had an xrun, else when the stream missed a
    // block, whatever the machine's load made of it.
    std::smatch xruns;
    ASSERT_TRUE(std::regex_search(played.out, xruns,
                                  std::regex("xruns: ([0-9]+) \\(client ([0-9]+), machine ([0-9]+)\\)\n")))
        << played.out << played.err;
    EXPECT_EQ(std::stoull(xruns[1]), std::stoull(xruns[2]) + std::stoull(xruns[3]));
    std::smatch missed;
    if (xruns[1] != "0") {
        EXPECT_EQ(played.exitCode, 1);
        EXPECT_THAT(played.err, HasSubstr("the stream had " + xruns[1].str() + " xrun"));
    } else {
        ASSERT_TRUE(std::regex_search(played.out, missed, std::regex("missed blocks: ([0-9]+)\n"))) << played.out;
        EXPECT_EQ(played.exitCode, missed[1] == "0" ? 0 : 1) << played.err;
        if (missed[1] != "0") EXPECT_THAT(played.err, HasSubstr("the stream missed " + missed[1].str()));
    }

    const ToolRun shown = run({"stats", "--all"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_THAT(shown.out, MatchesRegex("card 0 \\(slot 0\\): [0-9]+ Hz, ring 256 frames, [0-9]+ blocks, [0-9]+ missed\n"
                                        "  interrupt to DPC: p50 .*, p99 .*, max .* \\([0-9]+ blocks\\)\n(.|\n)*"));
    EXPECT_THAT(shown.out, MatchesRegex("(.|\n)*Corvel MK 1-2 +play +closed +0 +[0-9]+\n(.|\n)*"));
    EXPECT_THAT(shown.out, MatchesRegex("(.|\n)*Corvel MK 1-2 +record +closed +0 +[0-9]+\n(.|\n)*"));
    EXPECT_THAT(shown.out, HasSubstr("of a core since it started\n"));
    // The audio stack's session took its pin's notifications: the card shows how long it took to wake.
    EXPECT_THAT(shown.out, MatchesRegex("(.|\n)*DPC to client: [^\n]*\\([1-9][0-9]* wake-ups\\)\n(.|\n)*"));
    // The stack's device the stream played through, its pin closed, with the xruns the stream reported.
    EXPECT_THAT(shown.out, MatchesRegex("(.|\n)*audio stack:\n(.|\n)*  Corvel MK 1-2 +playback +0 +closed +" +
                                        xruns[1].str() + " +" + xruns[2].str() + " +" + xruns[3].str() + "\n(.|\n)*"));
    // A reset forgets the devices with no pin open.
    ASSERT_EQ(run({"stats", "--reset"}).exitCode, 0);
    const ToolRun cleared = run({"stats"});
    ASSERT_EQ(cleared.exitCode, 0) << cleared.err;
    EXPECT_THAT(cleared.out, Not(HasSubstr("audio stack")));

    // The devices of the audio stack carry their pair's missed blocks.
    const ToolRun devices = run({"devices"});
    ASSERT_EQ(devices.exitCode, 0) << devices.err;
    EXPECT_THAT(devices.out, MatchesRegex("card +device +direction +missed +formats\n(.|\n)*"));
    EXPECT_THAT(devices.out, MatchesRegex("(.|\n)*\n0 +Corvel MK 1-2 +playback +[0-9]+ +[0-9](.|\n)*"));

    // A stream straight through its pair wakes its thread as its buffer empties, and the card shows how long that took;
    // the figure stays after the stream has ended, until a reset.
    const ToolRun direct = run({"stream", "play", "0", "Corvel MK 3-4", wav, "--via", "pairs"});
    ASSERT_EQ(direct.exitCode, 0) << direct.err;
    const std::regex wakeUps("DPC to client: p50 [^,]+, p99 [^,]+, max [^(]+\\(([0-9]+) wake-ups\\)");
    std::smatch woken;
    const ToolRun afterDirect = run({"stats"});
    ASSERT_TRUE(std::regex_search(afterDirect.out, woken, wakeUps)) << afterDirect.out;
    EXPECT_GE(std::stoull(woken[1].str()), 2u) << "a tenth of a second, woken every quarter of a 0.2 s buffer";
    ASSERT_EQ(run({"stats", "--reset"}).exitCode, 0);
    const ToolRun afterReset = run({"stats"});
    ASSERT_TRUE(std::regex_search(afterReset.out, woken, wakeUps)) << afterReset.out;
    EXPECT_EQ(woken[1].str(), "0");

    const ToolRun watched = run({"stats", "--watch", "--every", "0.05", "--count", "2"});
    ASSERT_EQ(watched.exitCode, 0) << watched.err;
    EXPECT_THAT(watched.out, HasSubstr("since it started\n"));
    EXPECT_THAT(watched.out, HasSubstr("over the last interval\n"));
    const ToolRun wrong = run({"stats", "--watch", "--every", "0"});
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_THAT(wrong.err, HasSubstr("--every must be from 0.05 to 3600 seconds"));
}

}  // namespace
