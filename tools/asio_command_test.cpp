// `corvelmk asio` as a user runs it against the machine with the real driver (real time): wrong arguments exit 2
// and say why, a missing machine or a refused size exit 1 and say why, a board input comes out of the loopback
// and a file out of `asio play` sample for sample, a killed client leaves the driver clean, and the low-latency
// path and an audio-stack stream share a card without disturbing each other.
#include "tools/card_command_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

using cvtools::testing::CardCommandTest;
using cvtools::testing::FinishTool;
using cvtools::testing::ReadWholeFile;
using cvtools::testing::RunningTool;
using cvtools::testing::Shown;
using cvtools::testing::ToolRun;
using cvtools::testing::WaitFor;
using ::testing::HasSubstr;

using Samples = std::vector<std::int32_t>;  // 24-bit samples, left and right interleaved

// A 24-bit stereo WAV of noise no two runs share: nothing but these samples can match it in a capture.
Samples WriteNoise(const std::filesystem::path& path, std::size_t frames, std::uint32_t seed, int rate = 44100) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::int32_t> sample(-(1 << 22), (1 << 22) - 1);
    Samples samples(2 * frames);
    for (std::int32_t& s : samples) s = sample(random);
    SF_INFO info{};
    info.channels = 2;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    if (file == nullptr) return {};
    std::vector<int> values(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) values[i] = samples[i] * 256;
    EXPECT_EQ(sf_writef_int(file, values.data(), static_cast<sf_count_t>(frames)), static_cast<sf_count_t>(frames));
    sf_close(file);
    return samples;
}

Samples ReadCapture(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    if (file == nullptr) return {};
    EXPECT_EQ(info.channels, 2);
    std::vector<int> values(static_cast<std::size_t>(info.frames) * 2);
    sf_readf_int(file, values.data(), info.frames);
    sf_close(file);
    Samples samples(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) samples[i] = values[i] >> 8;
    return samples;
}

// The frame of `capture` where all of `pattern` begins, unchanged and unbroken; nullopt when it is nowhere.
std::optional<std::size_t> FindWhole(const Samples& capture, const Samples& pattern) {
    for (std::size_t at = 0; at + pattern.size() <= capture.size(); at += 2) {
        if (capture[at] == pattern[0] && capture[at + 1] == pattern[1] &&
            std::equal(pattern.begin(), pattern.end(), capture.begin() + static_cast<std::ptrdiff_t>(at))) {
            return at / 2;
        }
    }
    return std::nullopt;
}

// Where `pattern`'s first frame lies in `capture` and how far it holds from there, for a failure's message.
std::string HowFar(const Samples& capture, const Samples& pattern) {
    std::string text;
    for (std::size_t at = 0; at + 2 <= capture.size() && text.size() < 400; at += 2) {
        if (capture[at] != pattern[0] || capture[at + 1] != pattern[1]) continue;
        std::size_t same = 0;
        while (at + same < capture.size() && same < pattern.size() && capture[at + same] == pattern[same]) ++same;
        text += " from capture frame " + std::to_string(at / 2) + ": " + std::to_string(same / 2) + " of " +
                std::to_string(pattern.size() / 2) + " frames;";
    }
    return text.empty() ? " its first frame is nowhere in the " + std::to_string(capture.size() / 2) + " frames" : text;
}

// Runs of kRunFrames frames of an output, at every kRunFrames-th frame where it is not silent: how many are
// runs of its own source and how many of the other source.
constexpr std::size_t kRunFrames = 64;
struct Runs {
    std::size_t own = 0;
    std::size_t foreign = 0;
};
Runs RunsOf(const Samples& output, const Samples& own, const Samples& other) {
    const auto key = [](std::int32_t left, std::int32_t right) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) | static_cast<std::uint32_t>(right);
    };
    const auto index = [&](const Samples& source) {
        std::unordered_multimap<std::uint64_t, std::size_t> at;
        for (std::size_t i = 0; i + 1 < source.size(); i += 2) at.emplace(key(source[i], source[i + 1]), i);
        return at;
    };
    const auto ownIndex = index(own), otherIndex = index(other);
    const auto found = [&](const std::unordered_multimap<std::uint64_t, std::size_t>& at, const Samples& source,
                           std::size_t from) {
        const auto [first, last] = at.equal_range(key(output[from], output[from + 1]));
        for (auto it = first; it != last; ++it) {
            if (it->second + 2 * kRunFrames <= source.size() &&
                std::equal(output.begin() + static_cast<std::ptrdiff_t>(from),
                           output.begin() + static_cast<std::ptrdiff_t>(from + 2 * kRunFrames),
                           source.begin() + static_cast<std::ptrdiff_t>(it->second))) {
                return true;
            }
        }
        return false;
    };
    Runs runs;
    // Runs are looked up where they start: at each frame from which kRunFrames frames match, the next is looked
    // for kRunFrames on.
    for (std::size_t at = 0; at + 2 * kRunFrames <= output.size();) {
        if (output[at] == 0 && output[at + 1] == 0) {
            at += 2;
        } else if (found(ownIndex, own, at)) {
            ++runs.own;
            at += 2 * kRunFrames;
        } else if (found(otherIndex, other, at)) {
            ++runs.foreign;
            at += 2 * kRunFrames;
        } else {
            at += 2;
        }
    }
    return runs;
}

class AsioCommandTest : public CardCommandTest {
protected:
    // A command started in the background once it says its stream runs.
    RunningTool StartRunning(const std::vector<std::string>& args, const std::string& name) {
        const std::filesystem::path scratch = dir / name;
        std::filesystem::create_directories(scratch);
        RunningTool tool = start(args, scratch);
        EXPECT_GE(tool.pid, 0);
        EXPECT_TRUE(WaitFor([&] { return ReadWholeFile(tool.out).find(": running") != std::string::npos ||
                                         !ReadWholeFile(tool.err).empty(); },
                            std::chrono::seconds(60)))
            << Shown(args);
        return tool;
    }
    // `board capture 0 OUTPUT` for `seconds`, started in the background.
    RunningTool StartCapture(int output, double seconds, const std::filesystem::path& file) {
        const std::filesystem::path scratch = dir / ("capture" + std::to_string(output));
        std::filesystem::create_directories(scratch);
        RunningTool tool = start({"board", "capture", "0", std::to_string(output), file.string(), "--seconds",
                                  std::to_string(seconds)},
                                 scratch);
        EXPECT_GE(tool.pid, 0);
        return tool;
    }
};

TEST_F(AsioCommandTest, WrongArgumentsExitWithTwoAndSayWhy) {
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"asio"}, "subcommand"},
        {{"asio", "loopback", "--out", "Corvel MK 1-2"}, "--in is required"},
        {{"asio", "loopback", "--in", "Corvel MK 1-2", "--out", "Corvel MK 1-2", "--buffer", "100"},
         "--buffer must be a multiple of 16 from 32 to 2048 samples, not \"100\""},
        {{"asio", "loopback", "--in", "Corvel MK 1-2", "--out", "Corvel MK 1-2", "--buffer", "4096"},
         "--buffer must be a multiple of 16"},
        {{"asio", "loopback", "--in", "Corvel MK 1-2", "--out", "Corvel MK 1-2", "--card", "9"},
         "--card must be a card number from 0 to 7"},
        {{"asio", "loopback", "--in", "Corvel MK 1-2", "--out", "Corvel MK 1-2", "--seconds", "0"},
         "--seconds must be a number of seconds above 0"},
        {{"asio", "play", "x.wav"}, "--out is required"},
    };
    for (const auto& c : cases) {
        const ToolRun result = run(c.args);
        EXPECT_EQ(result.exitCode, 2) << Shown(c.args) << "\n" << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.said)) << Shown(c.args);
    }
}

TEST_F(AsioCommandTest, WithoutAMachineEveryCommandSaysSoAndEnds) {
    const std::string wav = (dir / "noise.wav").string();
    WriteNoise(wav, 100, 1);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"asio", "info"},
          std::vector<std::string>{"asio", "loopback", "--in", "Corvel MK 1-2", "--out", "Corvel MK 1-2"},
          std::vector<std::string>{"asio", "play", wav, "--out", "Corvel MK 1-2"}}) {
        const ToolRun result = run(args);
        EXPECT_EQ(result.exitCode, 1) << Shown(args);
        EXPECT_THAT(result.err, HasSubstr("is the machine running?")) << Shown(args);
    }
}

TEST_F(AsioCommandTest, InfoListsTheUnitAndUnknownPairsOrUnfitFilesAreRefused) {
    ASSERT_TRUE(startMachine());
    const ToolRun info = run({"asio", "info"});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_THAT(info.out, HasSubstr("28 channels (12 in, 16 out), sample rate 44100 Hz"));
    EXPECT_THAT(info.out, HasSubstr("buffer sizes: minimum 32, maximum 2048, preferred 800, granularity 16"));
    EXPECT_THAT(info.out, HasSubstr("block sizes: 127 from 32 to 2048 samples"));
    EXPECT_THAT(info.out, HasSubstr("  0 Internal (current)\n"));
    EXPECT_THAT(info.out, HasSubstr("card 0:\n"));
    EXPECT_THAT(info.out, ::testing::MatchesRegex("(.|\n)*\n  in +2  Corvel MK 3-4 L +group 1  channel 2 +map "
                                                  "0x44440102\n(.|\n)*"));
    EXPECT_THAT(info.out, HasSubstr("Corvel MK 15-16 R     group 3  channel 15   map 0x4444038F"));

    const std::string mono32 = (dir / "mono32.wav").string();
    {
        SF_INFO format{};
        format.channels = 1;
        format.samplerate = 44100;
        format.format = SF_FORMAT_WAV | SF_FORMAT_PCM_32;
        SNDFILE* file = sf_open(mono32.c_str(), SFM_WRITE, &format);
        ASSERT_NE(file, nullptr);
        int silence[16] = {};
        sf_writef_int(file, silence, 16);
        sf_close(file);
    }
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string said;
    } cases[] = {
        {{"asio", "loopback", "--in", "Corvel MK 5-6", "--out", "Corvel MK 1-2"}, 2,
         "card 0 has no record pair \"Corvel MK 5-6\""},
        {{"asio", "loopback", "--in", "Corvel MK 1-2", "--out", "Corvel MK 1-2", "--card", "3"}, 2,
         "card 3 has no record pair"},
        {{"asio", "play", mono32, "--out", "Corvel MK 1-2"}, 1, "is not an integer PCM WAV file of 8, 16 or 24 bits"},
        {{"asio", "play", (dir / "none.wav").string(), "--out", "Corvel MK 1-2"}, 1, "none.wav"},
    };
    for (const auto& c : cases) {
        const ToolRun result = run(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << Shown(c.args) << "\n" << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.said)) << Shown(c.args);
    }
}

// A file on the board's first input comes out of output 1 (the pair the loopback plays) unchanged and unbroken.
// The longest buffers give a loaded machine the most room before a switch comes late.
TEST_F(AsioCommandTest, TheLoopbackMovesABoardInputToAnOutputSampleForSample) {
    ASSERT_TRUE(startMachine());
    const Samples pattern = WriteNoise(dir / "in.wav", 22050, 7);
    RunningTool loopback = StartRunning(
        {"asio", "loopback", "--in", "Corvel MK 1-2", "--out", "Corvel MK 3-4", "--buffer", "2048", "--seconds", "4"},
        "loopback");
    RunningTool capture = StartCapture(1, 2.5, dir / "out.wav");
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir / "out.wav"); }, std::chrono::seconds(30)));
    ASSERT_EQ(run({"board", "input", "0", "0", "file:" + (dir / "in.wav").string()}).exitCode, 0);
    const ToolRun captured = FinishTool(capture);
    ASSERT_EQ(captured.exitCode, 0) << captured.err;
    const ToolRun looped = FinishTool(loopback);
    ASSERT_EQ(looped.exitCode, 0) << looped.err;
    EXPECT_THAT(looped.out, HasSubstr("2048 samples at 44100 Hz, latency in 2048 / out 2048 samples"));
    EXPECT_THAT(looped.out, HasSubstr("missed 0 "));
    EXPECT_THAT(looped.out, ::testing::MatchesRegex("(.|\n)*notification latency p50 [0-9.]+ us, p99 [0-9.]+ us, "
                                                    "max [0-9.]+ us(.|\n)*"));
    const Samples cap = ReadCapture(dir / "out.wav");
    EXPECT_TRUE(FindWhole(cap, pattern)) << "the input is not whole in the capture:" << HowFar(cap, pattern);
}

TEST_F(AsioCommandTest, PlayedFileComesOutBitExact) {
    ASSERT_TRUE(startMachine());
    const Samples pattern = WriteNoise(dir / "play.wav", 22050, 11);
    RunningTool capture = StartCapture(0, 2.5, dir / "played.wav");
    // The capture's job is taken once `board capture` has said where it writes; a play before may be missed.
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir / "played.wav"); }, std::chrono::seconds(30)));
    const ToolRun played = run({"asio", "play", (dir / "play.wav").string(), "--out", "Corvel MK 1-2", "--buffer", "2048"});
    ASSERT_EQ(played.exitCode, 0) << played.err;
    EXPECT_THAT(played.out, HasSubstr("22050 frames"));
    EXPECT_THAT(played.out, HasSubstr("missed 0 "));
    const ToolRun captured = FinishTool(capture);
    ASSERT_EQ(captured.exitCode, 0) << captured.err;
    const Samples output = ReadCapture(dir / "played.wav");
    const auto at = FindWhole(output, pattern);
    ASSERT_TRUE(at) << "the file is not whole in the capture:" << HowFar(output, pattern);
    // Before the file, silence: nothing of it came early or twice.
    EXPECT_TRUE(std::all_of(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(2 * *at),
                            [](std::int32_t s) { return s == 0; }));
}

// Without the right to real-time scheduling (no RLIMIT_RTPRIO, and for root no CAP_SYS_NICE either) the
// loopback runs with normal scheduling and says so once.
TEST_F(AsioCommandTest, WhereRealTimeIsRefusedTheLoopbackSaysSoOnceAndRuns) {
    ASSERT_TRUE(startMachine());
    std::vector<std::string> args;
    if (::geteuid() == 0) args = {"--bounding-set", "-sys_nice", "/usr/bin/prlimit"};
    args.insert(args.end(), {"--rtprio=0", tool.string(), "--prefix", prefix(), "asio", "loopback", "--in",
                             "Corvel MK 1-2", "--out", "Corvel MK 1-2", "--seconds", "0.2"});
    const std::filesystem::path program = ::geteuid() == 0 ? "/usr/bin/setpriv" : "/usr/bin/prlimit";
    ASSERT_TRUE(std::filesystem::exists(program)) << "util-linux provides " << program;
    const ToolRun result = cvtools::testing::RunTool(program, args, {}, dir.path());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("real-time scheduling (SCHED_FIFO) refused (Operation not permitted): running at "
                                      "normal priority; grant it with an rtprio entry"));
    EXPECT_EQ(result.err.find("refused"), result.err.rfind("refused")) << "said more than once: " << result.err;
    EXPECT_THAT(result.out, HasSubstr("switches "));
}

// Ctrl-C ends a loopback as interrupted, after its report; the client is stopped and released.
TEST_F(AsioCommandTest, CtrlCStopsTheLoopbackWithItsReport) {
    ASSERT_TRUE(startMachine());
    RunningTool loopback = StartRunning({"asio", "loopback", "--in", "Corvel MK 1-2", "--out", "Corvel MK 1-2"},
                                        "interrupted");
    ASSERT_EQ(::kill(loopback.pid, SIGINT), 0);
    const ToolRun ended = FinishTool(loopback);
    EXPECT_EQ(ended.exitCode, 128 + SIGINT);
    EXPECT_THAT(ended.out, HasSubstr("switches "));
    EXPECT_THAT(ended.err, HasSubstr("interrupted: the low-latency stream was stopped"));
    const ToolRun stopped = run({"machine", "stop"});
    EXPECT_THAT(stopped.out, HasSubstr("pool: 0 tagged allocations outstanding"));
}

TEST_F(AsioCommandTest, AKilledClientLeavesThePoolClean) {
    ASSERT_TRUE(startMachine());
    RunningTool loopback = StartRunning({"asio", "loopback", "--in", "Corvel MK 1-2", "--out", "Corvel MK 1-2"},
                                        "killed");
    // While it runs, its pairs are its own.
    const ToolRun busy = run({"asio", "loopback", "--in", "Corvel MK 1-2", "--out", "Corvel MK 1-2", "--seconds", "0.1"});
    EXPECT_EQ(busy.exitCode, 1);
    EXPECT_THAT(busy.err, HasSubstr("a channel is already in use by another client (result 106"));
    ASSERT_EQ(::kill(loopback.pid, SIGKILL), 0);
    EXPECT_EQ(FinishTool(loopback).exitCode, 128 + SIGKILL);
    // The pair is free again for the next client.
    const ToolRun next = run({"asio", "loopback", "--in", "Corvel MK 1-2", "--out", "Corvel MK 1-2", "--seconds", "0.1"});
    EXPECT_EQ(next.exitCode, 0) << next.err;
    const ToolRun stopped = run({"machine", "stop"});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.out << stopped.err;
    EXPECT_THAT(stopped.out, HasSubstr("pool: 0 tagged allocations outstanding"));
}

// An audio-stack stream plays on output 0 while the loopback moves input 1 to output 1: both come out whole. A
// loopback whose buffer would change the DMA block under the stream is refused with result 24.
TEST_F(AsioCommandTest, BothPathsShareACardAndABlockChangeUnderAStreamIsRefused) {
    ASSERT_TRUE(startMachine());
    // 1024-sample blocks, so the loopback that shares them keeps up on a busy machine.
    ASSERT_EQ(run({"config", "set", "0", "DmaNumBlocks", "128"}).exitCode, 0);
    // Long enough to play through everything below; cancelled at the end.
    const Samples streamed = WriteNoise(dir / "stream.wav", 441000, 3);
    const Samples looped = WriteNoise(dir / "looped.wav", 22050, 5);
    std::filesystem::create_directories(dir / "stream");
    RunningTool stream = start({"stream", "play", "0", "Corvel MK 1-2", (dir / "stream.wav").string()}, dir / "stream");
    ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(runtimeDir() / "machine.log").find("audio stream 1:") !=
                                     std::string::npos; },
                        std::chrono::seconds(30)));

    const ToolRun refused =
        run({"asio", "loopback", "--in", "Corvel MK 3-4", "--out", "Corvel MK 3-4", "--buffer", "256", "--seconds", "1"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.err, HasSubstr("result 24"));
    EXPECT_THAT(refused.err, HasSubstr("the cards' DMA blocks are 1024 samples now, and another stream holds them: use "
                                       "--buffer 1024"));

    RunningTool loopback = StartRunning(
        {"asio", "loopback", "--in", "Corvel MK 3-4", "--out", "Corvel MK 3-4", "--seconds", "8"}, "both");
    EXPECT_THAT(ReadWholeFile(loopback.out), HasSubstr("running"));
    RunningTool captureStream = StartCapture(0, 3, dir / "stream-out.wav");
    RunningTool captureLoop = StartCapture(1, 3, dir / "loop-out.wav");
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir / "loop-out.wav"); }, std::chrono::seconds(30)));
    ASSERT_EQ(run({"board", "input", "0", "1", "file:" + (dir / "looped.wav").string()}).exitCode, 0);
    ASSERT_EQ(FinishTool(captureStream).exitCode, 0);
    ASSERT_EQ(FinishTool(captureLoop).exitCode, 0);
    const ToolRun loopedRun = FinishTool(loopback);
    ASSERT_EQ(loopedRun.exitCode, 0) << loopedRun.err;
    // A real-time machine on a loaded processor may repeat or drop a few frames of every output at once (the
    // audio stack's stream too, with or without this client): each output is checked to carry its own source's
    // frames, in runs, and nothing of the other's.
    const Samples loopOut = ReadCapture(dir / "loop-out.wav");
    const Samples streamOut = ReadCapture(dir / "stream-out.wav");
    const Runs loopRuns = RunsOf(loopOut, looped, streamed);
    const Runs streamRuns = RunsOf(streamOut, streamed, looped);
    EXPECT_EQ(loopRuns.foreign, 0u) << "the loopback's output carries the stream";
    EXPECT_EQ(streamRuns.foreign, 0u) << "the stream's output carries the loopback's input";
    EXPECT_GE(loopRuns.own * 10, looped.size() / 2 / kRunFrames * 9) << "too little of the looped input came out";
    EXPECT_GE(streamRuns.own * 10, streamOut.size() / 2 / kRunFrames * 9) << "too little of the stream came out";
    if (loopedRun.out.find("missed 0 ") != std::string::npos && loopRuns.own == looped.size() / 2 / kRunFrames) {
        // Nothing was lost on the way: the whole input, sample for sample.
        EXPECT_TRUE(FindWhole(loopOut, looped));
    }
    ASSERT_EQ(::kill(stream.pid, SIGINT), 0);
    EXPECT_EQ(FinishTool(stream).exitCode, 128 + SIGINT);
}

}  // namespace
