// The soak's own pieces: the frame checker on captures made here (the counts a known fault must give), and the
// plan that decides which output carries which play pair.
#include "bench/soak/numbered_frames.h"
#include "bench/soak/soak_options.h"
#include "bench/soak/soak_plan.h"
#include "os/registry/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace cvsoak {
namespace {

// A 24-bit stereo WAV like the board's captures, of the given frame numbers (0: silence).
void WriteCapture(const std::filesystem::path& path, const std::vector<std::uint64_t>& numbers) {
    // Matches the board's captures: 48000 Hz, stereo, 24-bit PCM.
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // libsndfile's int writes treat each int as a full 32-bit sample. Shifting the 16-bit halves
    // of a frame up by 16 therefore puts them in the top 16 bits of each 24-bit sample written.
    std::vector<int> samples;
    for (const std::uint64_t number : numbers) {
        const FrameSamples frame = EncodeFrame(number);
        samples.push_back(static_cast<int>(frame.left) << 16);
        samples.push_back(static_cast<int>(frame.right) << 16);
    }
    // Writes the whole capture in one call and fails the test on a short write.
    ASSERT_EQ(sf_writef_int(file, samples.data(), static_cast<sf_count_t>(numbers.size())),
              static_cast<sf_count_t>(numbers.size()));
    sf_close(file);
}

// Both ends are included, so Numbers(1, 1000) gives 1000 numbers; from > to gives none.
std::vector<std::uint64_t> Numbers(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> numbers;
    for (std::uint64_t n = from; n <= to; ++n) numbers.push_back(n);
    return numbers;
}

// The stretches are joined into one capture. `own` is the pair the checker judges against; a
// default {} is used where no foreign frames are expected.
struct CaptureCase {
    const char* what;
    std::vector<std::vector<std::uint64_t>> stretches;
    NumberStretch own;
    FrameCheck expected;  // heard, stale, lost, discontinuities, foreign
};

// Fields in the order of the comment on CaptureCase, with foreign 0 unless given.
FrameCheck Counts(std::uint64_t heard, std::uint64_t stale, std::uint64_t lost, std::uint64_t discontinuities,
                  std::uint64_t foreign = 0) {
    FrameCheck check;
    check.heard = heard;
    check.stale = stale;
    check.lost = lost;
    check.discontinuities = discontinuities;
    check.foreign = foreign;
    return check;
}

// Traced for the second case: 1..1000 is heard clean, and 901..1000 again adds 100 stale frames
// and one discontinuity. Going on at 1051 skips 1001..1050, which is 50 lost frames and a second
// discontinuity. That is 1000 + 100 + 950 = 2050 frames heard. Silence is neither heard nor a
// fault, so the first case hears only its 1001 numbers.
TEST(FrameCheckerTest, ACaptureGivesExactlyTheStaleLostAndForeignFramesItHolds) {
    cvtest::TempDir dir;
    // More traces: "far back" hears 11 + 1 + 10 = 22 frames, with 7 stale and a jump into it and
    // out. Across the end, the five numbers kNumberLimit - 4 .. kNumberLimit plus 1 and 2 are
    // missed before 3, giving 7 lost. For "another pair's frames", own is 100..1099, so 5000..5049
    // is 50 foreign frames, and these are not counted as heard.
    const CaptureCase cases[] = {
        // Numbers around 32768 cross from the left sample into the right one.
        {"clean, after leading silence", {{0, 0, 0}, Numbers(32000, 33000)}, {}, Counts(1001, 0, 0, 0)},
        {"one repeated stretch and one skipped", {Numbers(1, 1000), Numbers(901, 1000), Numbers(1051, 2000)}, {},
         Counts(2050, 100, 50, 2)},
        {"a silent gap is not a fault", {Numbers(1, 100), {0, 0}, Numbers(101, 200)}, {}, Counts(200, 0, 0, 0)},
        {"a frame from far back", {Numbers(40000, 40010), {7}, Numbers(40011, 40020)}, {}, Counts(22, 1, 0, 2)},
        {"the last number goes on at 1", {Numbers(kNumberLimit - 9, kNumberLimit), Numbers(1, 10)}, {},
         Counts(20, 0, 0, 0)},
        {"a skip across the end", {Numbers(kNumberLimit - 9, kNumberLimit - 5), Numbers(3, 10)}, {},
         Counts(13, 0, 7, 1)},
        {"another pair's frames", {Numbers(100, 199), Numbers(5000, 5049), Numbers(200, 299)}, {100, 1000},
         Counts(200, 0, 0, 0, 50)},
    };
    for (const CaptureCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint64_t> numbers;
        // Every case writes the same file path, replacing the previous case's capture.
        for (const auto& stretch : c.stretches) numbers.insert(numbers.end(), stretch.begin(), stretch.end());
        const std::filesystem::path path = dir / "capture.wav";
        WriteCapture(path, numbers);
        const FrameCheck check = CheckCaptureFile(path, c.own);
        // An empty error means the file was read, so the counts below are real.
        EXPECT_EQ(check.error, "");
        EXPECT_EQ(check.heard, c.expected.heard);
        EXPECT_EQ(check.stale, c.expected.stale);
        EXPECT_EQ(check.lost, c.expected.lost);
        EXPECT_EQ(check.discontinuities, c.expected.discontinuities);
        EXPECT_EQ(check.foreign, c.expected.foreign);
    }
}

// The pairs of a card play stretches that do not overlap while they fit, so one pair's frames on another's
// output are told.
TEST(FrameCheckerTest, ThePairsOfACardPlayStretchesOfTheirOwn) {
    // Eight stretches of kNumberLimit / 8 frames together fill the whole number range, the
    // tightest fit this test checks.
    for (const std::uint64_t frames : {std::uint64_t{48000}, kNumberLimit / 8}) {
        for (int a = 0; a < 8; ++a) {
            const NumberStretch own = StretchOfPair(a, frames);
            EXPECT_EQ(own.count, frames);
            for (int b = 0; b < 8; ++b) {
                if (b == a) continue;
                const NumberStretch other = StretchOfPair(b, frames);
                FrameChecker checker(own);
                // The first and last numbers of another pair's stretch must both count as foreign.
                // NumberAfter gives the last number even where the stretch wraps past the end.
                checker.Hear(other.first);
                checker.Hear(NumberAfter(other.first, other.count - 1));
                EXPECT_EQ(checker.Result().foreign, 2u) << a << " hears " << b;
            }
        }
    }
}

TEST(FrameCheckerTest, AMissingOrMonoFileIsAnErrorNotACleanRun) {
    cvtest::TempDir dir;
    // Reading a file that does not exist must report an error rather than empty counts.
    EXPECT_NE(CheckCaptureFile(dir / "none.wav").error.find("cannot read"), std::string::npos);
    // A mono file with no frames is enough: the channel count alone must be refused.
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open((dir / "mono.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    sf_close(file);
    EXPECT_NE(CheckCaptureFile(dir / "mono.wav").error.find("1 channels"), std::string::npos);
}

// The bytes a stream client plays come back as the same numbers, across the 15-bit carry.
TEST(FrameCheckerTest, WrittenFramesReadBackInOrder) {
    // 4 bytes per frame: two 16-bit little-endian samples, as decoded at the end of this test.
    std::vector<std::uint8_t> bytes(4 * 100);
    WriteNumberedFrames(bytes.data(), 32718, 100);  // 32768 is frame 50
    FrameChecker checker;
    checker.HearBytes(bytes.data(), 100);
    // Frames 90..99 again repeat ten numbers already heard, giving one backward jump and nothing
    // lost.
    checker.HearBytes(bytes.data() + 4 * 90, 10);  // the last ten again
    EXPECT_EQ(checker.Result().heard, 110u);
    EXPECT_EQ(checker.Result().stale, 10u);
    EXPECT_EQ(checker.Result().discontinuities, 1u);
    // Frame 50's left and right samples, each built little-endian from two bytes, decode to 32718
    // + 50.
    EXPECT_EQ(DecodeFrame(bytes[4 * 50] | bytes[4 * 50 + 1] << 8, bytes[4 * 50 + 2] | bytes[4 * 50 + 3] << 8), 32768u);
}

// Whatever is played, every pair is heard on an output that the driver routes to it, no output carries two pairs
// at once, and the record pairs hear outputs that carry one pair the whole run.
TEST(SoakPlanTest, EveryPlayedPairIsHeardOnARoutedOutput) {
    // The record pairs are taken from the front of this list, so a test with r record pairs uses
    // its first r inputs.
    const std::vector<int> recordInputs = {0, 1, 4, 5, 6, 7};
    // Every count of play pairs, 1 to 8, is tried with every count of record pairs, 0 to 6.
    for (int played = 1; played <= 8; ++played) {
        for (int records = 0; records <= 6; ++records) {
            SCOPED_TRACE(std::to_string(played) + " play pairs, " + std::to_string(records) + " record pairs");
            std::vector<int> pairs;
            for (int k = 0; k < played; ++k) pairs.push_back(k);
            const SoakPlan plan =
                PlanSoak(pairs, std::vector<int>(recordInputs.begin(), recordInputs.begin() + records));
            EXPECT_TRUE(plan.unheard.empty());
            EXPECT_EQ(plan.twoHalves, played >= 7);
            std::set<int> heard;
            // Emplace fails when a second listen covers the same output in the same half, which
            // the check below turns into a failure.
            std::map<std::pair<int, int>, int> carriers;  // (output, half) -> pair
            for (const Listen& listen : plan.listens) {
                heard.insert(listen.pair);
                EXPECT_NE(listen.output, 2);
                EXPECT_NE(listen.output, 3);
                // A pair counts as routed on its own output, or on any output a start or middle
                // route change gives it as source.
                const bool routed = listen.output == listen.pair ||
                                    std::any_of(plan.atStart.begin(), plan.atStart.end(), [&](const RouteChange& r) {
                                        return r.output == listen.output && r.source == listen.pair;
                                    }) ||
                                    std::any_of(plan.atMiddle.begin(), plan.atMiddle.end(), [&](const RouteChange& r) {
                                        return r.output == listen.output && r.source == listen.pair;
                                    });
                EXPECT_TRUE(routed) << "output " << listen.output << " pair " << listen.pair;
                for (int half = 0; half < 2; ++half) {
                    // Half 0 is covered by a listen that begins at the start, half 1 by one that
                    // lasts to the end.
                    const bool covers = half == 0 ? listen.from == Mark::Start : listen.to == Mark::End;
                    if (covers) {
                        EXPECT_TRUE(carriers.emplace(std::pair{listen.output, half}, listen.pair).second);
                    }
                }
            }
            EXPECT_EQ(heard.size(), static_cast<std::size_t>(played));
            ASSERT_EQ(plan.cables.size(), static_cast<std::size_t>(records));
            for (const Cable& cable : plan.cables) {
                // A cable's output must carry the cable's own pair in both halves.
                EXPECT_EQ(carriers[std::pair(cable.output, 0)], cable.pair);
                EXPECT_EQ(carriers[std::pair(cable.output, 1)], cable.pair);
            }
        }
    }
}

// With four pairs, pairs 2 and 3 go to outputs 7 and 6 from the start, and nothing changes
// halfway.
TEST(SoakPlanTest, TheUnroutedPairsTakeFreeOutputsFirstAndTheHighestOnesInTheSecondHalf) {
    const SoakPlan four = PlanSoak({0, 1, 2, 3}, {});
    ASSERT_EQ(four.atStart.size(), 2u);
    EXPECT_EQ(four.atStart[0].output, 7);
    EXPECT_EQ(four.atStart[0].parameterOutput, 5);
    EXPECT_EQ(four.atStart[0].source, 2);
    EXPECT_EQ(four.atStart[1].output, 6);
    EXPECT_EQ(four.atStart[1].source, 3);
    EXPECT_TRUE(four.atMiddle.empty());

    // With all eight pairs and six records, no output is changed at the start; pairs 2 and 3 take
    // outputs 7 and 6 only in the second half.
    const SoakPlan eight = PlanSoak({0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 4, 5, 6, 7});
    EXPECT_TRUE(eight.atStart.empty());
    ASSERT_EQ(eight.atMiddle.size(), 2u);
    EXPECT_EQ(eight.atMiddle[0].output, 7);
    EXPECT_EQ(eight.atMiddle[0].source, 2);
    EXPECT_EQ(eight.atMiddle[1].output, 6);
    EXPECT_EQ(eight.atMiddle[1].source, 3);
    // Inputs 6 and 7 cannot hear their own outputs, which change pairs halfway.
    for (const Cable& cable : eight.cables) EXPECT_TRUE(cable.output != 6 && cable.output != 7);
}

struct OptionsCase {
    std::vector<const char*> args;
    // Matched as a substring of the parser's error, so each entry gives only the part that names
    // the bound.
    const char* error;  // "" when the options are taken
};

// Non-integers (2.5), infinities, 1e300 and nan must be refused, as must values just past each
// bound.
TEST(SoakOptionsTest, EveryBoundIsCheckedAndNamed) {
    const OptionsCase cases[] = {
        {{"--path", "asio", "--boards", "8", "--pairs", "8", "--record", "6", "--ring", "8160"}, ""},
        {{"--record", "0", "--ring", "32", "--rate", "8000", "--seconds", "0.5"}, ""},
        {{"--record", "7"}, "--record must be 0 to 6, not \"7\""},
        {{"--pairs", "0"}, "--pairs must be 1 to 8"},
        {{"--boards", "2.5"}, "--boards must be 1 to 8"},
        {{"--boards", "inf"}, "--boards must be 1 to 8"},
        {{"--pairs", "1e300"}, "--pairs must be 1 to 8"},
        {{"--ring", "48"}, "--ring must be a multiple of 32"},
        {{"--rate", "192001"}, "--rate must be 8000 to 192000"},
        {{"--seconds", "0"}, "--seconds must be more than 0"},
        {{"--seconds", "nan"}, "--seconds must be more than 0"},
        {{"--path", "pulse"}, "--path must be streams, alsa or asio"},
        {{"--dir", ""}, "--dir must be a folder"},
        {{"--seconds"}, "--seconds needs a value"},
        {{"--loud", "1"}, "unknown option --loud"},
    };
    for (const OptionsCase& c : cases) {
        // The program name comes first, as in a real argv.
        std::vector<const char*> argv = {"corvelmk_soak"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.empty() ? "" : c.args.front());
        std::string error;
        const std::optional<SoakOptions> options = ParseSoakOptions(static_cast<int>(argv.size()), argv.data(), error);
        // Tests for an empty expected error, meaning the options must be accepted.
        if (*c.error == 0) {
            EXPECT_TRUE(options.has_value()) << error;
        } else {
            EXPECT_FALSE(options.has_value());
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    std::string error;
    // A valid line must also land in the right fields, not just parse.
    const char* argv[] = {"corvelmk_soak", "--path", "alsa", "--pairs", "8", "--record", "6"};
    const std::optional<SoakOptions> options = ParseSoakOptions(7, argv, error);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->path, SoakPath::Alsa);
    EXPECT_EQ(options->pairs, 8);
    EXPECT_EQ(options->record, 6);
}

}  // namespace
}  // namespace cvsoak
