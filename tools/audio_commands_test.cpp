// The commands around the audio stack against the machine with simulated audio devices: `devices`, `alsa
// config` (the plugin's tests load what it prints), `stream play` and `stream record` through the stack (the
// file's samples reach the pin in order, a recording holds what the pin recorded, a pair the stack does not offer
// goes the direct way, which this machine's fake driver refuses, the pin's xruns said at the end and failing
// --strict), and `machine start --os` refusing a version it does not know.
#include "host/audio/tests/simulated_machine.h"
#include "tools/tool_run_testing.h"

#include <signal.h>
#include <sndfile.h>

#include <fstream>
#include <regex>

namespace cvtools {
namespace {

class AudioCommandsTest : public cvaudio::testing::SimulatedMachine {
protected:
    testing::ToolRun Run(const std::vector<std::string>& args) {
        std::vector<std::string> words = {"--prefix", prefix().string()};
        words.insert(words.end(), args.begin(), args.end());
        return testing::RunTool(CORVELMK_TOOL, words, {}, dir.path());
    }
    // Waits until `corvelmk stats` shows an open pin on `direction` of "Corvel MK 1-2" with a client xrun.
    bool WaitForClientXrun(const std::string& direction) {
        const std::regex shown("(.|\n)*  Corvel MK 1-2 +" + direction + " +0 +open +[1-9][0-9]* +[1-9](.|\n)*");
        return testing::WaitFor([&] { return std::regex_match(Run({"stats"}).out, shown); },
                                cvaudio::testing::kProcessWait);
    }
    // Holds a running command (SIGSTOP) until the stack counts its pin's client behind, then lets it go on.
    void HoldUntilBehind(const testing::RunningTool& tool, const std::string& direction) {
        ASSERT_EQ(::kill(tool.pid, SIGSTOP), 0);
        const bool behind = WaitForClientXrun(direction);
        ASSERT_EQ(::kill(tool.pid, SIGCONT), 0);
        ASSERT_TRUE(behind) << "the stack never counted the held command behind";
    }
};

TEST_F(AudioCommandsTest, DevicesListsEachDirectionOfEachPairWithItsFormats) {
    const testing::ToolRun listed = Run({"devices"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "card  device         direction  missed  formats\n"
              "0     Corvel MK 1-2  playback   -       1-8 ch 8-32 bit 8000-192000 Hz\n"
              "0     Corvel MK 1-2  capture    -       1-8 ch 8-32 bit 8000-192000 Hz\n"
              "0     Corvel MK 3-4  playback   -       1-2 ch 16-24 bit 32000-96000 Hz\n"
              "0     Corvel MK 3-4  capture    -       1-2 ch 16-24 bit 32000-96000 Hz\n")
        << "a machine whose driver keeps no statistics shows none";
}

TEST_F(AudioCommandsTest, AlsaConfigNamesOnePcmPerPairOfThisPrefix) {
    const testing::ToolRun config = Run({"alsa", "config"});
    EXPECT_EQ(config.exitCode, 0) << config.err;
    EXPECT_NE(config.out.find("pcm.corvelmk_0_3_4 {\n\ttype corvelmk\n\tcard 0\n\tpair \"Corvel MK 3-4\"\n\tprefix \"" +
                              prefix().string() + "\"\n"),
              std::string::npos)
        << config.out;
    EXPECT_NE(config.out.find("libasound_module_pcm_corvelmk.so\"\n}\n"), std::string::npos) << config.out;
}

TEST_F(AudioCommandsTest, WithoutAMachineBothFailAndSayWhy) {
    StopMachine();
    for (const std::vector<std::string>& args : {std::vector<std::string>{"devices"}, {"alsa", "config"}}) {
        const testing::ToolRun run = Run(args);
        EXPECT_EQ(run.exitCode, 1) << testing::Shown(args);
        EXPECT_EQ(run.err, "corvelmk: the machine is not running (nothing serves " +
                               (runtimeDir() / "audio.sock").string() + ")\n");
        EXPECT_EQ(run.out, "");
    }
}

TEST_F(AudioCommandsTest, MachineStartRefusesAnOsVersionItDoesNotPlay) {
    const testing::ToolRun run = Run({"machine", "start", "--boards", "4444:09", "--os", "6.0"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("6.0"), std::string::npos) << run.err;
}

// The raw sample bytes of a WAV file (as sf_read_raw gives them), and its frames, channels and rate.
struct RawWav {
    std::vector<std::uint8_t> bytes;
    SF_INFO info{};
};
RawWav ReadRaw(const std::string& path) {
    RawWav wav;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &wav.info);
    if (file == nullptr) return wav;
    const int subtype = wav.info.format & SF_FORMAT_SUBMASK;
    const int width = subtype == SF_FORMAT_PCM_U8 ? 1 : subtype == SF_FORMAT_PCM_16 ? 2 : subtype == SF_FORMAT_PCM_24 ? 3 : 4;
    wav.bytes.resize(static_cast<std::size_t>(wav.info.frames * wav.info.channels * width));  // whole frames
    wav.bytes.resize(static_cast<std::size_t>(sf_read_raw(file, wav.bytes.data(), static_cast<sf_count_t>(wav.bytes.size()))));
    sf_close(file);
    return wav;
}

// A WAV file of `channels` channels of `subtype` samples at `rate` Hz holding `samples` (left-justified 32-bit
// values, frame after frame); whether it was written whole.
bool WriteWav(const std::string& path, int channels, int rate, int subtype, const std::vector<int>& samples) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | subtype;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return false;
    const sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
    const bool whole = sf_writef_int(file, samples.data(), frames) == frames;
    return sf_close(file) == 0 && whole;
}

TEST_F(AudioCommandsTest, PlayPutsTheFilesSamplesIntoThePinInOrder) {
    const std::string path = (dir / "three.wav").string();
    std::vector<int> samples(3 * 10000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int>((i * 7919u) << 8);  // 24 bits used
    ASSERT_TRUE(WriteWav(path, 3, 44100, SF_FORMAT_PCM_24, samples));
    const std::vector<std::uint8_t> raw = ReadRaw(path).bytes;
    ASSERT_EQ(raw.size(), 10000u * 9);

    const testing::ToolRun played = Run({"stream", "play", "0", "Corvel MK 1-2", path, "--via", "stack"});
    EXPECT_EQ(played.exitCode, 0) << played.err;
    EXPECT_EQ(played.out,
              "played " + path + " through Corvel MK 1-2 of card 0: 10000 frames\nxruns: 0 (client 0, machine 0)\n");
    const std::vector<std::uint8_t> reached = Played("Corvel MK 1-2");
    ASSERT_GE(reached.size(), raw.size());
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), reached.begin()));
    EXPECT_TRUE(std::all_of(reached.begin() + static_cast<std::ptrdiff_t>(raw.size()), reached.end(),
                            [](std::uint8_t b) { return b == 0; }));
}

TEST_F(AudioCommandsTest, RecordWritesWhatThePinRecorded) {
    const std::string path = (dir / "taken.wav").string();
    const testing::ToolRun recorded =
        Run({"stream", "record", "0", "Corvel MK 1-2", path, "--seconds", "0.25", "--bits", "24", "--via", "stack"});
    EXPECT_EQ(recorded.exitCode, 0) << recorded.err;
    EXPECT_EQ(recorded.out,
              "recorded " + path + " from Corvel MK 1-2 of card 0: 12000 frames\nxruns: 0 (client 0, machine 0)\n");
    const RawWav wav = ReadRaw(path);
    EXPECT_EQ(wav.info.frames, 12000);
    EXPECT_EQ(wav.info.channels, 2);
    EXPECT_EQ(wav.info.samplerate, 48000);
    ASSERT_EQ(wav.bytes.size(), 12000u * 6);
    for (std::size_t k = 0; k < wav.bytes.size(); ++k) {
        ASSERT_EQ(wav.bytes[k], k % cvaudio::kCapturePatternModulus) << "byte " << k;
    }
}

// The blocks the machine misses on the pin's pair while a file plays are the stream's xruns: said at its end, and
// --strict fails on them.
TEST_F(AudioCommandsTest, TheStreamsXrunsAreSaidAndStrictFailsOnThem) {
    const std::string path = (dir / "two.wav").string();
    ASSERT_TRUE(WriteWav(path, 2, 48000, SF_FORMAT_PCM_16, std::vector<int>(2 * 96000, 1 << 20)));
    std::filesystem::create_directories(dir / "run");
    const testing::RunningTool playing = testing::StartTool(
        CORVELMK_TOOL, {"--prefix", prefix().string(), "stream", "play", "0", "Corvel MK 1-2", path, "--strict"}, {},
        dir / "run");
    ASSERT_GE(playing.pid, 0);
    // A quarter of a second played: the pin runs.
    ASSERT_TRUE(testing::WaitFor([&] { return Played("Corvel MK 1-2").size() >= 12000u * 4; },
                                 cvaudio::testing::kProcessWait));
    std::ofstream(cvaudio::SimulatedWaveBackend::MissedFile(played(), 0, cvaudio::Direction::Playback,
                                                            "Corvel MK 1-2"))
        << 2;
    const testing::ToolRun ended = testing::FinishTool(playing);
    EXPECT_EQ(ended.exitCode, 1);
    EXPECT_EQ(ended.out, "played " + path + " through Corvel MK 1-2 of card 0: 96000 frames\n"
                         "xruns: 2 (client 0, machine 2)\n");
    EXPECT_EQ(ended.err, "corvelmk: the stream had 2 xruns (--strict)\n");
}

// Pins with a buffer of their own length, as the driver's: the stack keeps the command's ring in front of them.
class AudioCommandsBehindARingTest : public AudioCommandsTest {
protected:
    void SetUp() override {
        pinBuffer = "2400/480";
        AudioCommandsTest::SetUp();
    }
};

// A play held back longer than its buffer is a gap of silence (behind the stack's ring) and one xrun; the file plays
// on after the gap, whole and in order.
TEST_F(AudioCommandsBehindARingTest, APlayHeldBackIsOneXrunAndTheFilePlaysOnAfterTheGap) {
    const std::string path = (dir / "held.wav").string();
    std::vector<int> samples(2 * 96000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int>((1 + i % 30000) << 16);  // never 0
    ASSERT_TRUE(WriteWav(path, 2, 48000, SF_FORMAT_PCM_16, samples));
    const std::vector<std::uint8_t> raw = ReadRaw(path).bytes;
    std::filesystem::create_directories(dir / "run");
    const testing::RunningTool playing = testing::StartTool(
        CORVELMK_TOOL, {"--prefix", prefix().string(), "stream", "play", "0", "Corvel MK 1-2", path}, {}, dir / "run");
    ASSERT_GE(playing.pid, 0);
    ASSERT_TRUE(testing::WaitFor([&] { return Played("Corvel MK 1-2").size() >= 12000u * 4; },
                                 cvaudio::testing::kProcessWait));
    HoldUntilBehind(playing, "playback");
    const testing::ToolRun ended = testing::FinishTool(playing);
    ASSERT_EQ(ended.exitCode, 0) << ended.err;
    EXPECT_EQ(ended.out, "played " + path + " through Corvel MK 1-2 of card 0: 96000 frames\n"
                         "xruns: 1 (client 1, machine 0)\n");
    // What the pin played, without its silent frames, is the file; the silence is one gap inside it (and what the
    // drain adds behind it).
    const std::vector<std::uint8_t> played = Played("Corvel MK 1-2");
    std::vector<std::uint8_t> heard;
    int gaps = 0;
    bool inGap = false;
    for (std::size_t at = 0; at + 4 <= played.size(); at += 4) {
        const auto frame = played.begin() + static_cast<std::ptrdiff_t>(at);
        if (std::all_of(frame, frame + 4, [](std::uint8_t b) { return b == 0; })) {
            inGap = true;
            continue;
        }
        if (inGap) ++gaps;
        inGap = false;
        heard.insert(heard.end(), frame, frame + 4);
    }
    EXPECT_TRUE(heard == raw) << "heard " << heard.size() << " bytes of the file's " << raw.size();
    EXPECT_EQ(gaps, 1) << "silence between the file's frames";
}

// A recording held back longer than its buffer loses what was recorded over, one xrun: the file keeps its length,
// silence in place of the lost frames and the recorded frames where they belong.
TEST_F(AudioCommandsTest, ARecordingHeldBackIsOneXrunAndKeepsItsTimeline) {
    const std::string path = (dir / "held.wav").string();
    std::filesystem::create_directories(dir / "run");
    const testing::RunningTool recording = testing::StartTool(
        CORVELMK_TOOL,
        {"--prefix", prefix().string(), "stream", "record", "0", "Corvel MK 1-2", path, "--seconds", "2"}, {},
        dir / "run");
    ASSERT_GE(recording.pid, 0);
    // A quarter of a second in the file: the pin runs.
    ASSERT_TRUE(testing::WaitFor(
        [&] {
            std::error_code ignored;
            return std::filesystem::file_size(path, ignored) >= 12000u * 4 && !ignored;
        },
        cvaudio::testing::kProcessWait));
    HoldUntilBehind(recording, "capture");
    const testing::ToolRun ended = testing::FinishTool(recording);
    ASSERT_EQ(ended.exitCode, 0) << ended.err;
    EXPECT_EQ(ended.out, "recorded " + path + " from Corvel MK 1-2 of card 0: 96000 frames\n"
                         "xruns: 1 (client 1, machine 0)\n");
    const RawWav wav = ReadRaw(path);
    ASSERT_EQ(wav.bytes.size(), 96000u * 4);
    std::size_t silent = 0;
    for (std::size_t frame = 0; frame < 96000; ++frame) {
        const auto at = wav.bytes.begin() + static_cast<std::ptrdiff_t>(frame * 4);
        if (std::all_of(at, at + 4, [](std::uint8_t b) { return b == 0; })) {
            ++silent;
            continue;
        }
        // The simulated capture pin records byte k of its stream as k mod 251.
        for (std::size_t b = 0; b < 4; ++b) {
            ASSERT_EQ(at[static_cast<std::ptrdiff_t>(b)], (frame * 4 + b) % cvaudio::kCapturePatternModulus)
                << "frame " << frame;
        }
    }
    EXPECT_GT(silent, 0u) << "no frame was lost";
}

TEST_F(AudioCommandsTest, AWidthTheDeviceDoesNotRecordIsRefused) {
    const testing::ToolRun recorded =
        Run({"stream", "record", "0", "Corvel MK 3-4", (dir / "x.wav").string(), "--seconds", "1", "--bits", "8",
             "--via", "stack"});
    EXPECT_EQ(recorded.exitCode, 1);
    EXPECT_EQ(recorded.err, "corvelmk: Corvel MK 3-4 of card 0 (capture) records no stereo 8-bit stream\n");
}

TEST_F(AudioCommandsTest, APairTheStackDoesNotOfferGoesTheDirectWay) {
    const std::string path = (dir / "short.wav").string();
    ASSERT_TRUE(WriteWav(path, 2, 48000, SF_FORMAT_PCM_16, std::vector<int>(2 * 100)));
    const testing::ToolRun played = Run({"stream", "play", "0", "Corvel MK 5-6", path, "--via", "stack"});
    EXPECT_EQ(played.exitCode, 1);
    EXPECT_EQ(played.err, "corvelmk: this machine's driver plays no streams\n");
}

}  // namespace
}  // namespace cvtools
