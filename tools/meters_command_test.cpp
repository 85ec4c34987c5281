// `corvelmk meters`: the level text and bars and the pair names on their own; the command against a stand-in
// device for the failures the real driver never gives (and what it sent then), and against the machine with the
// real driver: the table with its states in words, the live view, and every way out giving the card's meter slots
// back, which a second client then finds all free.
#include "shared/ioctl_codes.h"
#include "shared/meter_block.h"
#include "tools/card_command_testing.h"
#include "tools/device_arguments.h"
#include "tools/meter_pairs.h"
#include "tools/meter_view.h"
#include "tvcoreif/device_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace {

using cvtools::testing::CardCommandTest;
using cvtools::testing::FinishTool;
using cvtools::testing::ReadWholeFile;
using cvtools::testing::RunningTool;
using cvtools::testing::Shown;
using cvtools::testing::StandInDevice;
using cvtools::testing::ToolRun;
using cvwire::MeterBlock;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kCard0[] = "\\DosDevices\\corvelmkCrd000";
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

using MetersCommandTest = CardCommandTest;

// No machine runs here, so exit 2 (not the 1 of an unreachable card) also shows nothing was sent.
TEST_F(MetersCommandTest, WrongArgumentsExitWithTwoAndSayWhy) {
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"meters"}, "CARD is required"},
        {{"meters", "8"}, "CARD must be a card number from 0 to 7"},
        {{"meters", "0", "--pairs", "in1-2,loud"}, "no pair is named \"loud\"; the pairs are " + kEveryPairName},
        {{"meters", "0", "--pairs", ""}, "--pairs is empty"},
        {{"meters", "0", "--count", "3"}, "--count goes with --watch"},
        {{"meters", "0", "--watch", "--count", "0"}, "--count must be a number of refreshes from 1 on"},
        {{"meters", "0", "--watch", "--count", "x"}, "--count must be a number of refreshes from 1 on"},
        {{"meters", "0", "--watch", "--count", ""}, "--count must be a number of refreshes from 1 on"},
        {{"meters", "0", "extra"}, "The following argument was not expected: extra"},
    };
    for (const auto& c : cases) {
        const ToolRun result = run(c.args);
        EXPECT_EQ(result.exitCode, 2) << Shown(c.args) << "\n" << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.said)) << Shown(c.args);
        EXPECT_EQ(result.out, "") << Shown(c.args);
    }
}

// The slot reference a stand-in gives record `record`.
std::uint64_t StandInSlot(std::size_t record) { return 0xA500000000000000ull + record; }

// A failed request ends the command with its message and exit 1; once the subscribe was answered, the release still
// goes out, with the block the driver answered (its references), and a failed release is said as well.
TEST_F(MetersCommandTest, AFailedRequestIsSaidAndTheReleaseStillGoesOut) {
    using cvwire::kIoctlMeterAttach;
    using cvwire::kIoctlMeterRead;
    using cvwire::kIoctlMeterRelease;
    const struct {
        std::uint32_t failing;  // the code answered with a failure
        std::uint32_t status;   // its status, or 0 for a block with result -10
        std::string said;
        std::vector<std::uint32_t> sent;
    } cases[] = {
        {kIoctlMeterAttach, 0xC000000D, "meter subscribe failed: status=0xC000000D", {kIoctlMeterAttach}},
        {kIoctlMeterAttach, 0, "meter subscribe: the driver answered result -10", {kIoctlMeterAttach}},
        {kIoctlMeterRead, 0xC0000010, "meter read failed: status=0xC0000010",
         {kIoctlMeterAttach, kIoctlMeterRead, kIoctlMeterRelease}},
        {kIoctlMeterRead, 0, "meter read: the driver answered result -10",
         {kIoctlMeterAttach, kIoctlMeterRead, kIoctlMeterRelease}},
        {kIoctlMeterRelease, 0xC0000010, "meter release failed: status=0xC0000010",
         {kIoctlMeterAttach, kIoctlMeterRead, kIoctlMeterRelease}},
    };
    for (const auto& c : cases) {
        const std::string name = cvtools::Hex32(c.failing) + " " + cvtools::Hex32(c.status);
        StandInDevice device(runtimeDir(), kCard0, [&c](const cvhost::DeviceRequest& request) {
            std::optional<MeterBlock> block = MeterBlock::FromBytes(request.input);
            if (!block) return std::optional<cvhost::DeviceReply>(cvhost::DeviceReply{0, 0xC000000D, 0, {}});
            block->setResult(1);
            if (request.controlCode == kIoctlMeterAttach) {
                for (std::size_t r = 0; r < cvwire::kMeterRecordCount; ++r) {
                    if (block->word(r, cvwire::kMeterRequest) > 0) block->setSlotRef(r, StandInSlot(r));
                }
            }
            if (request.controlCode == c.failing) {
                if (c.status != 0) return std::optional<cvhost::DeviceReply>(cvhost::DeviceReply{0, c.status, 0, {}});
                block->setResult(-10);
            }
            const std::span<const std::uint8_t> bytes = block->bytes();
            return std::optional<cvhost::DeviceReply>(
                cvhost::DeviceReply{0, 0, bytes.size(), std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
        });
        const ToolRun result = run({"meters", "0", "--pairs", "aes-in"});
        EXPECT_EQ(result.exitCode, 1) << name << "\n" << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.said)) << name;

        const std::vector<cvhost::DeviceRequest> requests = device.requests();
        std::vector<std::uint32_t> sent;
        for (const cvhost::DeviceRequest& request : requests) sent.push_back(request.controlCode);
        EXPECT_EQ(sent, c.sent) << name;
        if (requests.size() < 2) continue;
        // Only the pair asked for, and what follows the subscribe is its answer sent back.
        const std::optional<MeterBlock> asked = MeterBlock::FromBytes(requests[0].input);
        ASSERT_TRUE(asked) << name;
        for (std::size_t r = 0; r < cvwire::kMeterRecordCount; ++r) {
            EXPECT_EQ(asked->word(r, cvwire::kMeterRequest), r == 2 || r == 3 ? 1 : 0) << name << " record " << r;
        }
        const std::optional<MeterBlock> released = MeterBlock::FromBytes(requests.back().input);
        ASSERT_TRUE(released) << name;
        EXPECT_EQ(released->slotRef(2), StandInSlot(2)) << name;
        EXPECT_EQ(released->slotRef(3), StandInSlot(3)) << name;
    }
}

#ifdef CORVELMKD_REAL

// A second client of card 0's control device; it keeps the blocks the driver answered, to give them back.
class MeterClient {
public:
    explicit MeterClient(const std::filesystem::path& runtimeDir) {
        std::uint32_t status = 0;
        std::string error;
        file_ = tvdevio::DeviceFile::Open(runtimeDir, cvtools::CardControlDevicePath(0), status, error);
        EXPECT_TRUE(file_) << error;
    }

    // Subscribes `records` in a new block: the driver's answer (result 0 when the request failed).
    MeterBlock Subscribe(const std::vector<std::size_t>& records) {
        MeterBlock block;
        for (const std::size_t r : records) block.setWord(r, cvwire::kMeterRequest, 1);
        const MeterBlock answer = Send(cvwire::kIoctlMeterAttach, block);
        held_.push_back(answer);
        return answer;
    }

    // Releases every block it subscribed.
    void ReleaseAll() {
        for (const MeterBlock& block : held_) EXPECT_EQ(Send(cvwire::kIoctlMeterRelease, block).result(), 1);
        held_.clear();
    }

private:
    MeterBlock Send(std::uint32_t code, const MeterBlock& block) {
        if (!file_) return {};
        std::vector<std::uint8_t> answer(block.bytes().begin(), block.bytes().end());
        std::uint32_t bytes = 0;
        std::uint32_t status = 0;
        EXPECT_TRUE(tvdevio::DeviceIoControl(file_.get(), code, block.bytes(), answer, bytes, status))
            << cvtools::Hex32(status);
        return MeterBlock::FromBytes(answer).value_or(MeterBlock{});
    }

    std::unique_ptr<tvdevio::DeviceFile> file_;
    std::vector<MeterBlock> held_;
};

std::vector<std::size_t> EveryRecord() { return cvtools::SelectedRecords(cvtools::EveryPair(true)); }

// Every pair and sum has 16 slots and a block asking for everything takes two of each (one per record): eight
// such blocks get every record, a ninth none. A slot the command left taken fails the eighth. The check gives
// back what it took.
void ExpectEverySlotFree(const std::filesystem::path& runtimeDir) {
    MeterClient client(runtimeDir);
    for (int block = 1; block <= 9; ++block) {
        const MeterBlock answer = client.Subscribe(EveryRecord());
        EXPECT_EQ(answer.result(), 1) << "block " << block;
        const std::int32_t expected = block <= 8 ? 1 : -1;
        std::vector<std::size_t> wrong;
        for (std::size_t r = 0; r < cvwire::kMeterRecordCount; ++r) {
            if (answer.word(r, cvwire::kMeterState) != expected) wrong.push_back(r);
        }
        EXPECT_THAT(wrong, ::testing::IsEmpty()) << "records of block " << block << " not answering " << expected;
    }
    client.ReleaseAll();
}

TEST_F(MetersCommandTest, ATableOfEveryPairAndSumGivesItsSlotsBack) {
    ASSERT_TRUE(startMachine());
    const ToolRun result = run({"meters", "0", "--sums"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_THAT(result.out, HasSubstr("card 0: peak levels in dBFS over 100 ms\n"));
    for (const cvtools::MeterPairName& pair : cvtools::kMeterPairs) {
        for (const std::string side : {"left", "right"}) {
            EXPECT_THAT(result.out, ContainsRegex("\n" + std::string(pair.name) + " +" + side + " ")) << pair.name;
        }
    }
    for (const char* sum : cvtools::kMeterSumNames) EXPECT_THAT(result.out, ContainsRegex("\n" + std::string(sum) + " +"));
    ExpectEverySlotFree(runtimeDir());
}

// The card's states as the driver reports them: a record pair without a clock preference meters, a play pair that is
// not running does not, the TDM inputs prefer the SyncBus while the card runs on its internal clock, and a pair
// whose 16 slots another client holds gets none.
TEST_F(MetersCommandTest, TheStatesAreSaidInWords) {
    ASSERT_TRUE(startMachine());
    MeterClient other(runtimeDir());
    for (int i = 0; i < 8; ++i) ASSERT_EQ(other.Subscribe({0, 1}).word(0, cvwire::kMeterState), 1) << i;

    const ToolRun result = run({"meters", "0", "--pairs", "in1-2,aes-in,out1-2,tdm-in1"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const struct {
        std::string pair;
        std::string state;
    } expected[] = {
        {"in1-2", "no free slot"},
        {"aes-in", "playing"},
        {"out1-2", "not playing"},
        {"tdm-in1", "not on its clock"},
    };
    for (const auto& e : expected) {
        for (const std::string side : {"left", "right"}) {
            EXPECT_THAT(result.out, ContainsRegex("\n" + e.pair + " +" + side + " .*  " + e.state + "\n"))
                << e.pair << "\n" << result.out;
        }
    }
    // A silent input reads no level.
    EXPECT_THAT(result.out, ContainsRegex("\naes-in +left +-inf +-inf +-inf  - "));
}

// A tone of a quarter of full scale (-12 dBFS at 24 bits, so a level word of 0x8000 of 0xFFFF) on the analog
// input, its gain halved through the mixer: the input reads -6.0 dBFS, after the gain -12.0.
TEST_F(MetersCommandTest, AToneOnTheAnalogInputReadsItsLevel) {
    ASSERT_TRUE(startMachine());
    ASSERT_EQ(run({"board", "input", "0", "0", "tone:1000"}).exitCode, 0);
    ASSERT_EQ(run({"mixer", "set", "0", "0", "0", "Chn_Gain", "0", "0x4000"}).exitCode, 0);
    const ToolRun result = run({"meters", "0", "--pairs", "in1-2"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.out, ContainsRegex("\nin1-2 +left +-6\\.0 +-12\\.0 +-12\\.0 .* playing\n")) << result.out;
    EXPECT_THAT(result.out, ContainsRegex("\nin1-2 +right +-6\\.0 +-6\\.0 +-6\\.0 .* playing\n")) << result.out;
}

TEST_F(MetersCommandTest, WatchPrintsCountFramesThenGivesItsSlotsBack) {
    ASSERT_TRUE(startMachine());
    const ToolRun result = run({"meters", "0", "--watch", "--count", "3", "--pairs", "out1-2,tdm-out1"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Not a terminal: plain frames, one after the other, each a title and a line per channel.
    EXPECT_THAT(result.out, Not(HasSubstr("\x1b")));
    std::vector<std::string> titles;
    std::size_t lines = 0;
    for (std::size_t at = 0; at < result.out.size(); ++lines) {
        const std::size_t end = result.out.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = result.out.substr(at, end - at);
        if (line.rfind("card 0 meters, frame ", 0) == 0) titles.push_back(line);
        at = end + 1;
    }
    EXPECT_THAT(titles, ElementsAre("card 0 meters, frame 1 (every 40 ms; Ctrl-C ends)",
                                    "card 0 meters, frame 2 (every 40 ms; Ctrl-C ends)",
                                    "card 0 meters, frame 3 (every 40 ms; Ctrl-C ends)"));
    EXPECT_EQ(lines, 3u * 5u);
    EXPECT_THAT(result.out, ContainsRegex("\ntdm-out1  R \\|-+\\|   -inf -    not playing\n"));
    ExpectEverySlotFree(runtimeDir());
}

// Ctrl-C or SIGTERM ends a live view with its release, and the exit code says which signal it was.
TEST_F(MetersCommandTest, ASignalEndsTheWatchAndGivesItsSlotsBack) {
    ASSERT_TRUE(startMachine());
    for (const int signal : {SIGINT, SIGTERM}) {
        const std::filesystem::path scratch = dir / ("signal-" + std::to_string(signal));
        std::filesystem::create_directories(scratch);
        const RunningTool watching = start({"meters", "0", "--watch", "--sums"}, scratch);
        ASSERT_GE(watching.pid, 0);
        // Its first frame shows its subscriptions are in place.
        EXPECT_TRUE(cvtools::testing::WaitFor(
            [&] { return ReadWholeFile(watching.out).find("frame 1 ") != std::string::npos; },
            std::chrono::seconds(30)));
        ASSERT_EQ(::kill(watching.pid, signal), 0);
        const ToolRun ended = FinishTool(watching);
        EXPECT_EQ(ended.exitCode, 128 + signal) << ended.err;
        EXPECT_THAT(ended.err, HasSubstr("interrupted: the meters were released"));
        ExpectEverySlotFree(runtimeDir());
    }
}

// A watch killed outright sends no release: its slots go back when the machine closes its file, as the card frees
// whatever a leaving file had subscribed.
TEST_F(MetersCommandTest, AKilledWatchLeavesNoSlotTaken) {
    ASSERT_TRUE(startMachine());
    const std::filesystem::path scratch = dir / "killed";
    std::filesystem::create_directories(scratch);
    const RunningTool watching = start({"meters", "0", "--watch", "--sums"}, scratch);
    ASSERT_GE(watching.pid, 0);
    EXPECT_TRUE(cvtools::testing::WaitFor(
        [&] { return ReadWholeFile(watching.out).find("frame 1 ") != std::string::npos; }, std::chrono::seconds(30)));
    ASSERT_EQ(::kill(watching.pid, SIGKILL), 0);
    const ToolRun ended = FinishTool(watching);
    EXPECT_EQ(ended.exitCode, 128 + SIGKILL) << ended.err;
    EXPECT_THAT(ended.err, Not(HasSubstr("released")));
    // The machine closes the killed client's files once it sees the connections go.
    EXPECT_TRUE(cvtools::testing::WaitFor(
        [&] {
            MeterClient probe(runtimeDir());
            for (int block = 1; block <= 8; ++block) {
                if (probe.Subscribe(EveryRecord()).word(0, cvwire::kMeterState) != 1) {
                    probe.ReleaseAll();
                    return false;
                }
            }
            probe.ReleaseAll();
            return true;
        },
        std::chrono::seconds(30)));
    ExpectEverySlotFree(runtimeDir());
}

// Output into a pipe whose reader has gone (`corvelmk meters 0 --watch | head -3`, once head has its lines) ends
// the view as a failed write, with its release, rather than as a signal that would leave the slots taken.
TEST_F(MetersCommandTest, AClosedPipeEndsTheWatchAndGivesItsSlotsBack) {
    ASSERT_TRUE(startMachine());
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    const std::filesystem::path err = dir / "pipe-stderr";
    std::vector<std::string> words = {tool.string(), "--prefix", prefix(), "meters", "0", "--watch"};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Whatever this test program does with SIGPIPE, the command starts with the default: death.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &pipeSignal);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(ends[1]);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_THAT(ReadWholeFile(err), HasSubstr("cannot write the output"));
    ExpectEverySlotFree(runtimeDir());
}
#endif

}  // namespace
