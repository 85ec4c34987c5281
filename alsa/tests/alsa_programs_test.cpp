// aplay and arecord through the plugin as people run them, with the configuration `corvelmk alsa config` prints
// in their ~/.asoundrc and ALSA's default buffer (half a second, far longer than a pin's own): files sox made play
// bit-exact, a recording holds what the device recorded, two programs play on two pairs at once, blocks the
// machine misses are an underrun aplay recovers from, a busy pair and a stopped machine are clear errors. Against the machine with simulated pins whose buffer is a fixed 200 ms (the
// pins themselves keep what they played), and against the machine with the real driver for a board input's tone
// and a program killed mid-stream.
#include "host/audio/tests/simulated_machine.h"
#include "tools/card_command_testing.h"
#include "tools/tool_run_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace cvalsa {
namespace {

using cvtools::testing::ToolRun;
using ::testing::HasSubstr;

// A program of the system, found on PATH as a shell would; "" when it is not there.
std::string Program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return "";
}

// What ALSA programs need to load the plugin: the home folder holding the configuration, and, for a plugin built
// with the sanitizers, their runtime loaded first.
std::map<std::string, std::string> AlsaEnvironment(const std::filesystem::path& home) {
    std::map<std::string, std::string> env{{"HOME", home.string()}};
#ifdef CVMK_PLUGIN_PRELOAD
    env["LD_PRELOAD"] = CVMK_PLUGIN_PRELOAD;
    env["ASAN_OPTIONS"] = "detect_leaks=0";  // the programs' own allocations are not ours to judge
#endif
    return env;
}

// Writes `corvelmk alsa config` of `prefix` as `home`/.asoundrc.
void Configure(const std::filesystem::path& prefix, const std::filesystem::path& home) {
    std::filesystem::create_directories(home);
    const ToolRun config = cvtools::testing::RunTool(CORVELMK_TOOL, {"--prefix", prefix.string(), "alsa", "config"},
                                                     {}, home);
    ASSERT_EQ(config.exitCode, 0) << config.err;
    std::ofstream(home / ".asoundrc") << config.out;
}

// The sample bytes of a WAV file (integer PCM) as libsndfile reads them.
struct WavData {
    std::vector<std::uint8_t> bytes;
    int channels = 0;
    sf_count_t frames = 0;
};
WavData ReadWav(const std::filesystem::path& path) {
    WavData data;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
        return data;
    }
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    const int width = subtype == SF_FORMAT_PCM_16 ? 2 : subtype == SF_FORMAT_PCM_24 ? 3 : subtype == SF_FORMAT_PCM_32 ? 4 : 1;
    data.bytes.resize(static_cast<std::size_t>(info.frames * info.channels * width));
    const sf_count_t got = sf_read_raw(file, data.bytes.data(), static_cast<sf_count_t>(data.bytes.size()));
    EXPECT_EQ(got, static_cast<sf_count_t>(data.bytes.size())) << path;
    data.channels = info.channels;
    data.frames = info.frames;
    sf_close(file);
    return data;
}

// The programs the tests run, found on PATH.
struct AlsaPrograms {
    std::string aplay = Program("aplay"), arecord = Program("arecord"), sox = Program("sox");
    bool Found() const { return !aplay.empty() && !arecord.empty() && !sox.empty(); }
};

class AlsaProgramsTest : public cvaudio::testing::SimulatedMachine, protected AlsaPrograms {
protected:
    void SetUp() override {
        ASSERT_TRUE(Found()) << "scripts/setup installs alsa-utils and sox";
        pinBuffer = "9600/480";
        SimulatedMachine::SetUp();
        Configure(prefix(), home());
    }
    std::filesystem::path home() const { return dir / "home"; }
    ToolRun Run(const std::string& program, const std::vector<std::string>& args) {
        return cvtools::testing::RunTool(program, args, AlsaEnvironment(home()), dir.path());
    }
    // A sox-made stereo sine of `seconds` at 48 kHz with `bits`-bit samples.
    std::filesystem::path Sine(int bits, double seconds, int hz) {
        const std::filesystem::path file = dir / ("sine" + std::to_string(bits) + "-" + std::to_string(hz) + ".wav");
        const ToolRun made = Run(sox, {"-n", "-r", "48000", "-c", "2", "-b", std::to_string(bits), file.string(),
                                       "synth", std::to_string(seconds), "sine", std::to_string(hz), "gain", "-3"});
        EXPECT_EQ(made.exitCode, 0) << made.err;
        return file;
    }
    // That the pin of `pair` played `file`'s samples exactly and in order, from byte `from` of what it played, and
    // only silence after them. A program the machine's load held back is heard as silent frames between its own
    // (the stack's ring waits for it, never plays stale or drops samples), so whole silent frames the file does not
    // have there are let through. `seek` lets the sound start later than `from` (a pin that was still ending
    // another program's stream when `from` was taken).
    void ExpectPlayed(const std::string& pair, std::size_t from, const std::filesystem::path& file,
                      bool seek = false) {
        const WavData data = ReadWav(file);
        ASSERT_FALSE(data.bytes.empty());
        ASSERT_GT(data.frames, 0);
        const std::size_t frameBytes = data.bytes.size() / static_cast<std::size_t>(data.frames);
        const std::vector<std::uint8_t> played = Played(pair);
        ASSERT_GE(played.size(), from + data.bytes.size()) << pair << " played too little";
        auto at = played.begin() + static_cast<std::ptrdiff_t>(from);
        if (seek) {
            const std::size_t head = std::min<std::size_t>(data.bytes.size(), 480 * frameBytes);
            at = std::search(at, played.end(), data.bytes.begin(), data.bytes.begin() + static_cast<std::ptrdiff_t>(head));
            ASSERT_NE(at, played.end()) << pair << " never played the start of " << file;
        }
        auto silentFrame = [&](auto frame) {
            return std::all_of(frame, frame + static_cast<std::ptrdiff_t>(frameBytes), [](std::uint8_t b) { return b == 0; });
        };
        std::size_t matched = 0;
        while (matched < static_cast<std::size_t>(data.frames)) {
            ASSERT_GE(played.end() - at, static_cast<std::ptrdiff_t>(frameBytes))
                << pair << " played " << matched << " of " << data.frames << " frames of " << file;
            const auto want = data.bytes.begin() + static_cast<std::ptrdiff_t>(matched * frameBytes);
            if (std::equal(want, want + static_cast<std::ptrdiff_t>(frameBytes), at)) {
                ++matched;
            } else {
                ASSERT_TRUE(silentFrame(at)) << pair << " did not play " << file << ": frame " << matched << " differs";
            }
            at += static_cast<std::ptrdiff_t>(frameBytes);
        }
        const auto noise = std::find_if(at, played.end(), [](std::uint8_t b) { return b != 0; });
        EXPECT_EQ(noise, played.end()) << pair << " played something " << (noise - at) << " bytes after the end of "
                                       << file << ", of " << (played.end() - at) << " after it";
    }
};

TEST_F(AlsaProgramsTest, SoxFilesPlayBitExactWithALongBuffer) {
    for (const int bits : {16, 24}) {
        SCOPED_TRACE(std::to_string(bits) + "-bit");
        const std::filesystem::path file = Sine(bits, 1, 997);
        const std::size_t before = Played("Corvel MK 1-2").size();
        const ToolRun played = Run(aplay, {"-q", "-D", "corvelmk_0_1_2", file.string()});
        ASSERT_EQ(played.exitCode, 0) << played.err;
        ExpectPlayed("Corvel MK 1-2", before, file);
    }
}

TEST_F(AlsaProgramsTest, ARecordingHoldsWhatTheDeviceRecorded) {
    const std::filesystem::path file = dir / "recorded.wav";
    const ToolRun recorded =
        Run(arecord, {"-q", "-D", "corvelmk_0_1_2", "-f", "S16_LE", "-c", "2", "-r", "48000", "-d", "1", file.string()});
    ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
    const WavData data = ReadWav(file);
    EXPECT_EQ(data.frames, 48000);
    ASSERT_EQ(data.bytes.size(), 48000u * 4);
    // The simulated capture pin records byte k of its stream as k mod 251.
    for (std::size_t k = 0; k < data.bytes.size(); ++k) {
        ASSERT_EQ(data.bytes[k], k % cvaudio::kCapturePatternModulus) << "byte " << k;
    }
}

TEST_F(AlsaProgramsTest, TwoProgramsPlayOnTwoPairsAtOnce) {
    const std::filesystem::path first = Sine(16, 1, 440), second = Sine(24, 1, 1000);
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    const auto a = cvtools::testing::StartTool(aplay, {"-q", "-D", "corvelmk_0_1_2", first.string()},
                                               AlsaEnvironment(home()), dir / "a");
    const auto b = cvtools::testing::StartTool(aplay, {"-q", "-D", "corvelmk_0_3_4", second.string()},
                                               AlsaEnvironment(home()), dir / "b");
    const ToolRun aEnd = cvtools::testing::FinishTool(a), bEnd = cvtools::testing::FinishTool(b);
    ASSERT_EQ(aEnd.exitCode, 0) << aEnd.err;
    ASSERT_EQ(bEnd.exitCode, 0) << bEnd.err;
    ExpectPlayed("Corvel MK 1-2", 0, first);
    ExpectPlayed("Corvel MK 3-4", 0, second);
}

// Blocks the machine misses on the pair while aplay plays are an underrun to aplay: it says so, recovers and plays
// the rest of the file (what its buffer held at the xrun is dropped by the recovery, as ALSA's prepare does), to the
// last frame and nothing after.
TEST_F(AlsaProgramsTest, BlocksTheMachineMissesAreAnUnderrunAplayRecoversFrom) {
    const std::filesystem::path file = Sine(16, 2, 440);
    std::filesystem::create_directories(dir / "run");
    const auto player = cvtools::testing::StartTool(aplay, {"-D", "corvelmk_0_1_2", file.string()},
                                                    AlsaEnvironment(home()), dir / "run");
    ASSERT_GE(player.pid, 0);
    // A quarter of a second played: the pin runs.
    ASSERT_TRUE(cvtools::testing::WaitFor([&] { return Played("Corvel MK 1-2").size() >= 12000u * 4; },
                                          cvaudio::testing::kProcessWait));
    std::ofstream(cvaudio::SimulatedWaveBackend::MissedFile(played(), 0, cvaudio::Direction::Playback,
                                                            "Corvel MK 1-2"))
        << 3;
    const ToolRun ended = cvtools::testing::FinishTool(player);
    ASSERT_EQ(ended.exitCode, 0) << ended.err;
    EXPECT_THAT(ended.err, HasSubstr("underrun!!!"));
    const WavData data = ReadWav(file);
    const std::vector<std::uint8_t> played = Played("Corvel MK 1-2");
    const auto tail = data.bytes.end() - 4800 * 4;  // the file's last 100 ms
    const auto at = std::search(played.begin(), played.end(), tail, data.bytes.end());
    ASSERT_NE(at, played.end()) << "the end of the file was not played after the recovery";
    EXPECT_TRUE(std::all_of(at + (data.bytes.end() - tail), played.end(), [](std::uint8_t b) { return b == 0; }))
        << "something played after the end of the file";
}

// A second program on a pair in use is told so at once; once the first is killed mid-stream, the machine closes
// its pin and the pair plays again.
TEST_F(AlsaProgramsTest, ABusyPairIsAClearErrorAndAKilledProgramFreesIt) {
    const std::filesystem::path longFile = Sine(16, 30, 440);
    std::filesystem::create_directories(dir / "long");
    const auto holder = cvtools::testing::StartTool(aplay, {"-q", "-D", "corvelmk_0_1_2", longFile.string()},
                                                    AlsaEnvironment(home()), dir / "long");
    ASSERT_GE(holder.pid, 0);
    const std::filesystem::path log = dir / "machine.log";
    ASSERT_TRUE(cvtools::testing::WaitFor(
        [&] { return cvtools::testing::ReadWholeFile(log).find("audio stream 1:") != std::string::npos; },
        cvaudio::testing::kProcessWait));
    const std::filesystem::path shortFile = Sine(16, 0.1, 440);
    const ToolRun second = Run(aplay, {"-q", "-D", "corvelmk_0_1_2", shortFile.string()});
    EXPECT_NE(second.exitCode, 0);
    EXPECT_THAT(second.err, HasSubstr("Corvel MK 1-2 of card 0 (playback) is in use by another client"));

    ASSERT_EQ(::kill(holder.pid, SIGKILL), 0);
    EXPECT_EQ(cvtools::testing::FinishTool(holder).exitCode, 128 + SIGKILL);
    const std::size_t before = Played("Corvel MK 1-2").size();
    const ToolRun again = Run(aplay, {"-q", "-D", "corvelmk_0_1_2", shortFile.string()});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    ExpectPlayed("Corvel MK 1-2", before, shortFile, true);
}

// A PCM that names a pair the card does not have: the error names the pairs it has.
TEST_F(AlsaProgramsTest, AWrongPairNamesThePairsTheCardHas) {
    std::ofstream(home() / ".asoundrc", std::ios::app)
        << "pcm.corvelmk_0_9_10 {\n\ttype corvelmk\n\tcard 0\n\tpair \"9-10\"\n\tprefix \"" << prefix().string()
        << "\"\n}\n";
    const ToolRun played = Run(aplay, {"-q", "-D", "corvelmk_0_9_10", Sine(16, 0.1, 440).string()});
    EXPECT_NE(played.exitCode, 0);
    EXPECT_THAT(played.err, HasSubstr("the machine has no Corvel MK 9-10 of card 0 (playback); card 0's playback "
                                      "devices are Corvel MK 1-2, Corvel MK 3-4"));
}

TEST_F(AlsaProgramsTest, AStoppedMachineIsAClearErrorNotAHang) {
    StopMachine();
    const ToolRun played = Run(aplay, {"-q", "-D", "corvelmk_0_1_2", Sine(16, 0.1, 440).string()});
    EXPECT_NE(played.exitCode, 0);
    EXPECT_THAT(played.err, HasSubstr("the machine is not running"));
}

// The machine with the real driver: what ALSA programs meet on a running card.
class AlsaOnTheDriverTest : public cvtools::testing::CardCommandTest, protected AlsaPrograms {
protected:
    void SetUp() override {
        ASSERT_TRUE(Found()) << "scripts/setup installs alsa-utils and sox";
        ASSERT_TRUE(startMachine());
        Configure(prefix(), dir / "home");
    }
    ToolRun RunAlsa(const std::string& program, const std::vector<std::string>& args) {
        return cvtools::testing::RunTool(program, args, AlsaEnvironment(dir / "home"), dir.path());
    }
};

// A 1 kHz tone on the board's first input pair, recorded through the plugin: a second of it at 48 kHz holds 2000
// half waves and peaks at the tone's -6 dBFS.
TEST_F(AlsaOnTheDriverTest, ARecordingOfABoardInputsToneHoldsTheTone) {
    ASSERT_EQ(run({"board", "input", "0", "0", "tone:1000"}).exitCode, 0);
    const std::filesystem::path file = dir / "tone.wav";
    const ToolRun recorded = RunAlsa(
        arecord, {"-q", "-D", "corvelmk_0_1_2", "-f", "S16_LE", "-c", "2", "-r", "48000", "-d", "1", file.string()});
    ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
    SF_INFO info{};
    SNDFILE* sound = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_NE(sound, nullptr) << sf_strerror(nullptr);
    std::vector<short> samples(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_short(sound, samples.data(), info.frames);
    sf_close(sound);
    ASSERT_EQ(info.frames, 48000);
    int crossings = 0, peak = 0;
    for (std::size_t i = 2; i < samples.size(); i += 2) {
        crossings += (samples[i] < 0) != (samples[i - 2] < 0);
        peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
    }
    // The machine runs in real time: a late period may repeat a few milliseconds of the ring.
    EXPECT_NEAR(crossings, 2000, 40);
    EXPECT_NEAR(peak, 16384, 200);
}

// An aplay killed while it plays: the machine closes its pin and frees the pin's buffer, so the pair plays again
// and the machine stops with nothing of the driver's left allocated.
TEST_F(AlsaOnTheDriverTest, AProgramKilledMidStreamLeavesNothingBehind) {
    const std::filesystem::path longFile = dir / "long.wav";
    ASSERT_EQ(RunAlsa(sox, {"-n", "-r", "48000", "-c", "2", "-b", "16", longFile.string(), "synth", "30", "sine",
                            "440"}).exitCode,
              0);
    std::filesystem::create_directories(dir / "long");
    const auto playing = cvtools::testing::StartTool(aplay, {"-q", "-D", "corvelmk_0_1_2", longFile.string()},
                                                     AlsaEnvironment(dir / "home"), dir / "long");
    ASSERT_GE(playing.pid, 0);
    const std::filesystem::path log = runtimeDir() / "machine.log";
    ASSERT_TRUE(cvtools::testing::WaitFor(
        [&] { return cvtools::testing::ReadWholeFile(log).find("audio stream 1:") != std::string::npos; },
        std::chrono::seconds(30)));
    ASSERT_EQ(::kill(playing.pid, SIGKILL), 0);
    EXPECT_EQ(cvtools::testing::FinishTool(playing).exitCode, 128 + SIGKILL);

    const std::filesystem::path shortFile = dir / "short.wav";
    cvtools::testing::WriteSilentWav(shortFile.string(), 4800);
    const ToolRun again = RunAlsa(aplay, {"-q", "-D", "corvelmk_0_1_2", shortFile.string()});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    const ToolRun stopped = run({"machine", "stop"});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.out << stopped.err;
    EXPECT_THAT(stopped.out, HasSubstr("pool: 0 tagged allocations outstanding"));
}

}  // namespace
}  // namespace cvalsa
