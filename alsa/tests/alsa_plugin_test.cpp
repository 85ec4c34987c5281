// The plugin as ALSA programs load it: snd_pcm_open of the PCMs `corvelmk alsa config` prints, against the
// machine with simulated audio devices as a real process. What a playback pin plays is in the machine's played
// folder; a capture pin records the simulated pattern (byte k of its stream is k mod 251). Xruns, of a program
// that falls behind and of blocks the machine misses, reach the program once each and prepare recovers.
#include "host/audio/tests/simulated_machine.h"
#include "tools/tool_run_testing.h"

#include <alsa/asoundlib.h>
#include <poll.h>

#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <numeric>

namespace cvalsa {
namespace {

using cvaudio::testing::kProcessWait;

std::string gAlsaErrors;  // what the plugin said through ALSA's error handler

void KeepAlsaError(const char*, int, const char*, int, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    gAlsaErrors += std::string(line) + "\n";
}

constexpr const char* k12 = "corvelmk_0_1_2";
constexpr const char* k34 = "corvelmk_0_3_4";
constexpr snd_pcm_uframes_t kBuffer = 4096, kPeriod = 1024;

class AlsaPluginTest : public cvaudio::testing::SimulatedMachine {
protected:
    void SetUp() override {
        SimulatedMachine::SetUp();
        const cvtools::testing::ToolRun config =
            cvtools::testing::RunTool(CORVELMK_TOOL, {"--prefix", prefix().string(), "alsa", "config"}, {}, dir.path());
        ASSERT_EQ(config.exitCode, 0) << config.err;
        snd_input_t* input = nullptr;
        ASSERT_EQ(snd_config_top(&config_), 0);
        ASSERT_EQ(snd_input_buffer_open(&input, config.out.data(), static_cast<ssize_t>(config.out.size())), 0);
        const int loaded = snd_config_load(config_, input);
        snd_input_close(input);
        ASSERT_EQ(loaded, 0) << config.out;
        gAlsaErrors.clear();
        snd_lib_error_set_handler(KeepAlsaError);
    }
    void TearDown() override {
        for (snd_pcm_t* pcm : opened_) snd_pcm_close(pcm);  // those a failed test left open
        snd_lib_error_set_handler(nullptr);
        if (config_ != nullptr) snd_config_delete(config_);
        SimulatedMachine::TearDown();
    }

    int Open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream) {
        const int err = snd_pcm_open_lconf(pcm, name, stream, 0, config_);
        if (err == 0) opened_.push_back(*pcm);
        return err;
    }
    void Close(snd_pcm_t* pcm) {
        opened_.erase(std::find(opened_.begin(), opened_.end(), pcm));
        snd_pcm_close(pcm);
    }
    // Reads `frames` frames of 16-bit stereo from a running capture and checks that every byte is the simulated
    // pattern's, in order.
    static void ReadsThePattern(snd_pcm_t* pcm, std::size_t frames) {
        std::vector<std::uint8_t> recorded(frames * 4);
        for (std::size_t at = 0; at < recorded.size();) {
            const snd_pcm_sframes_t n = snd_pcm_readi(pcm, recorded.data() + at, (recorded.size() - at) / 4);
            ASSERT_GT(n, 0) << snd_strerror(static_cast<int>(n)) << "\n" << gAlsaErrors;
            at += static_cast<std::size_t>(n) * 4;
        }
        for (std::size_t k = 0; k < recorded.size(); ++k) {
            ASSERT_EQ(recorded[k], k % cvaudio::kCapturePatternModulus) << "byte " << k;
        }
    }
    // Sets the hardware parameters; the first error, or 0.
    static int Setup(snd_pcm_t* pcm, snd_pcm_format_t format, unsigned channels, unsigned rate = 48000) {
        snd_pcm_hw_params_t* params = nullptr;
        snd_pcm_hw_params_alloca(&params);
        snd_pcm_uframes_t buffer = kBuffer, period = kPeriod;
        int err = snd_pcm_hw_params_any(pcm, params);
        if (err >= 0) err = snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED);
        if (err >= 0) err = snd_pcm_hw_params_set_format(pcm, params, format);
        if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm, params, channels);
        if (err >= 0) err = snd_pcm_hw_params_set_rate(pcm, params, rate, 0);
        if (err >= 0) err = snd_pcm_hw_params_set_period_size_near(pcm, params, &period, nullptr);
        if (err >= 0) err = snd_pcm_hw_params_set_buffer_size_near(pcm, params, &buffer);
        if (err >= 0) err = snd_pcm_hw_params(pcm, params);
        if (err >= 0 && (buffer != kBuffer || period != kPeriod)) err = -ERANGE;
        return err;
    }
    static void WriteAll(snd_pcm_t* pcm, const std::vector<std::uint8_t>& bytes, std::size_t frameBytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const snd_pcm_sframes_t n = snd_pcm_writei(pcm, bytes.data() + at, (bytes.size() - at) / frameBytes);
            ASSERT_GT(n, 0) << snd_strerror(static_cast<int>(n)) << "\n" << gAlsaErrors;
            at += static_cast<std::size_t>(n) * frameBytes;
        }
    }
    // Bytes that never hold 0 or 0x80, so neither silence can pass for them.
    static std::vector<std::uint8_t> Pattern(std::size_t bytes, std::uint8_t seed) {
        std::vector<std::uint8_t> out(bytes);
        for (std::size_t k = 0; k < bytes; ++k) out[k] = static_cast<std::uint8_t>(1 + (seed + 3 * k) % 127);
        return out;
    }

    snd_config_t* config_ = nullptr;
    std::vector<snd_pcm_t*> opened_;
};

struct PlayedFormat {
    snd_pcm_format_t format;
    unsigned channels;
    std::uint8_t flip;  // what the device's samples differ by, byte for byte
};

TEST_F(AlsaPluginTest, EveryFormatArrivesInThePinInOrderAndDrainsToSilence) {
    const PlayedFormat cases[] = {
        {SND_PCM_FORMAT_S8, 1, 0x80},   {SND_PCM_FORMAT_U8, 2, 0},      {SND_PCM_FORMAT_S16_LE, 2, 0},
        {SND_PCM_FORMAT_S24_3LE, 3, 0}, {SND_PCM_FORMAT_S32_LE, 8, 0},
    };
    for (const PlayedFormat& c : cases) {
        SCOPED_TRACE(snd_pcm_format_name(c.format));
        const std::size_t before = Played("Corvel MK 1-2").size();
        const std::size_t frameBytes = c.channels * static_cast<std::size_t>(snd_pcm_format_physical_width(c.format)) / 8;
        const std::vector<std::uint8_t> sound = Pattern(3 * kBuffer * frameBytes + 5 * frameBytes, c.channels);
        snd_pcm_t* pcm = nullptr;
        ASSERT_EQ(Open(&pcm, k12, SND_PCM_STREAM_PLAYBACK), 0) << gAlsaErrors;
        ASSERT_EQ(Setup(pcm, c.format, c.channels), 0) << gAlsaErrors;
        WriteAll(pcm, sound, frameBytes);
        EXPECT_EQ(snd_pcm_drain(pcm), 0) << gAlsaErrors;
        Close(pcm);

        const std::vector<std::uint8_t> played = Played("Corvel MK 1-2");
        ASSERT_GE(played.size(), before + sound.size());
        std::vector<std::uint8_t> expected = sound;
        for (std::uint8_t& b : expected) b ^= c.flip;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), played.begin() + static_cast<std::ptrdiff_t>(before)));
        const std::uint8_t silence = snd_pcm_format_physical_width(c.format) == 8 ? 0x80 : 0;
        EXPECT_TRUE(std::all_of(played.begin() + static_cast<std::ptrdiff_t>(before + sound.size()), played.end(),
                                [&](std::uint8_t b) { return b == silence; }))
            << "the pin played stale samples after the end";
    }
}

TEST_F(AlsaPluginTest, CaptureReadsTheRecordedStreamInOrder) {
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(Open(&pcm, k12, SND_PCM_STREAM_CAPTURE), 0) << gAlsaErrors;
    ASSERT_EQ(Setup(pcm, SND_PCM_FORMAT_S16_LE, 2), 0) << gAlsaErrors;
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    ASSERT_NO_FATAL_FAILURE(ReadsThePattern(pcm, 3 * kBuffer));
    Close(pcm);
}

TEST_F(AlsaPluginTest, HardwareParametersAreWhatTheDeviceTakes) {
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(Open(&pcm, k34, SND_PCM_STREAM_PLAYBACK), 0) << gAlsaErrors;
    snd_pcm_hw_params_t* params = nullptr;
    snd_pcm_hw_params_alloca(&params);
    ASSERT_GE(snd_pcm_hw_params_any(pcm, params), 0);
    unsigned low = 0, high = 0;
    ASSERT_EQ(snd_pcm_hw_params_get_rate_min(params, &low, nullptr), 0);
    ASSERT_EQ(snd_pcm_hw_params_get_rate_max(params, &high, nullptr), 0);
    EXPECT_EQ(low, 32000u);
    EXPECT_EQ(high, 96000u);
    ASSERT_EQ(snd_pcm_hw_params_get_channels_max(params, &high), 0);
    EXPECT_EQ(high, 2u);
    for (const auto& [format, taken] : {std::pair{SND_PCM_FORMAT_S16_LE, true}, {SND_PCM_FORMAT_S24_3LE, true},
                                        {SND_PCM_FORMAT_U8, false}, {SND_PCM_FORMAT_S32_LE, false},
                                        {SND_PCM_FORMAT_FLOAT_LE, false}}) {
        EXPECT_EQ(snd_pcm_hw_params_test_format(pcm, params, format) == 0, taken) << snd_pcm_format_name(format);
    }
    EXPECT_NE(Setup(pcm, SND_PCM_FORMAT_S16_LE, 2, 192000), 0);
    EXPECT_EQ(Setup(pcm, SND_PCM_FORMAT_S24_3LE, 2, 96000), 0) << gAlsaErrors;
    Close(pcm);
}

TEST_F(AlsaPluginTest, PauseHoldsThePositionAndResumeGoesOnInOrder) {
    const std::vector<std::uint8_t> sound = Pattern(3 * kBuffer * 4, 9);
    const std::size_t before = Played("Corvel MK 1-2").size();
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(Open(&pcm, k12, SND_PCM_STREAM_PLAYBACK), 0) << gAlsaErrors;
    ASSERT_EQ(Setup(pcm, SND_PCM_FORMAT_S16_LE, 2), 0) << gAlsaErrors;
    const std::vector<std::uint8_t> first(sound.begin(), sound.begin() + kBuffer * 4);
    WriteAll(pcm, first, 4);
    ASSERT_EQ(snd_pcm_pause(pcm, 1), 0) << gAlsaErrors;
    ASSERT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_PAUSED);
    const snd_pcm_sframes_t held = snd_pcm_avail(pcm);
    // A paused pin pushes no position: three periods pass without a wakeup and the pointer stays.
    pollfd fd{};
    ASSERT_EQ(snd_pcm_poll_descriptors(pcm, &fd, 1), 1);
    EXPECT_EQ(::poll(&fd, 1, static_cast<int>(3 * kPeriod * 1000 / 48000)), 0);
    EXPECT_EQ(snd_pcm_avail(pcm), held);
    ASSERT_EQ(snd_pcm_pause(pcm, 0), 0) << gAlsaErrors;
    WriteAll(pcm, std::vector<std::uint8_t>(sound.begin() + kBuffer * 4, sound.end()), 4);
    EXPECT_EQ(snd_pcm_drain(pcm), 0) << gAlsaErrors;
    Close(pcm);
    const std::vector<std::uint8_t> played = Played("Corvel MK 1-2");
    ASSERT_GE(played.size(), before + sound.size());
    // A program the machine's load held back is heard as a gap of silence (the ring waits for it), never as lost
    // or stale samples: what the pin played from here on, without its silence, is the sound, whole and in order
    // (the pattern holds no 0 byte), and nothing follows it.
    std::vector<std::uint8_t> heard;
    std::copy_if(played.begin() + static_cast<std::ptrdiff_t>(before), played.end(), std::back_inserter(heard),
                 [](std::uint8_t b) { return b != 0; });
    EXPECT_EQ(heard.size(), sound.size()) << "the pin played other samples than the program's, or lost some";
    EXPECT_TRUE(heard == sound) << "the sound did not arrive in order";
}

// Waits for the positions until the plugin reports an xrun; what avail said last (-EPIPE once it came).
snd_pcm_sframes_t AvailUntilXrun(snd_pcm_t* pcm) {
    pollfd fd{};
    if (snd_pcm_poll_descriptors(pcm, &fd, 1) != 1) return -EBADF;
    const auto deadline = std::chrono::steady_clock::now() + kProcessWait;
    snd_pcm_sframes_t avail = 0;
    while ((avail = snd_pcm_avail_update(pcm)) >= 0 && std::chrono::steady_clock::now() < deadline) {
        ::poll(&fd, 1, 1000);
    }
    return avail;
}

// A program that stops writing is told of the underrun once (-EPIPE, the state XRUN) and plays on in order after
// snd_pcm_prepare, with no xrun left over from the one it recovered from.
TEST_F(AlsaPluginTest, AProgramThatFallsBehindHearsOneXrunAndRecoversAfterPrepare) {
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(Open(&pcm, k12, SND_PCM_STREAM_PLAYBACK), 0) << gAlsaErrors;
    ASSERT_EQ(Setup(pcm, SND_PCM_FORMAT_S16_LE, 2), 0) << gAlsaErrors;
    WriteAll(pcm, Pattern(kBuffer * 4, 1), 4);  // a full buffer starts the pin
    ASSERT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_RUNNING);
    EXPECT_EQ(AvailUntilXrun(pcm), -EPIPE);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_XRUN);
    ASSERT_EQ(snd_pcm_prepare(pcm), 0) << gAlsaErrors;
    EXPECT_EQ(snd_pcm_avail_update(pcm), static_cast<snd_pcm_sframes_t>(kBuffer)) << "an xrun left over";

    const std::size_t before = Played("Corvel MK 1-2").size();
    const std::vector<std::uint8_t> sound = Pattern(3 * kBuffer * 4, 2);
    WriteAll(pcm, sound, 4);
    EXPECT_EQ(snd_pcm_drain(pcm), 0) << gAlsaErrors;
    Close(pcm);
    const std::vector<std::uint8_t> played = Played("Corvel MK 1-2");
    ASSERT_GE(played.size(), before + sound.size());
    EXPECT_TRUE(std::equal(sound.begin(), sound.end(), played.begin() + static_cast<std::ptrdiff_t>(before)))
        << "the stream after the recovery did not play in order";
}

// A recording program that stops reading for longer than its buffer hears one overrun; after prepare it reads the
// device's stream from its new start, in order.
TEST_F(AlsaPluginTest, ARecordingThatFallsBehindHearsOneOverrunAndRecoversAfterPrepare) {
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(Open(&pcm, k12, SND_PCM_STREAM_CAPTURE), 0) << gAlsaErrors;
    ASSERT_EQ(Setup(pcm, SND_PCM_FORMAT_S16_LE, 2), 0) << gAlsaErrors;
    std::vector<std::uint8_t> period(kPeriod * 4);
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    for (int p = 0; p < 2; ++p) {
        ASSERT_EQ(snd_pcm_readi(pcm, period.data(), kPeriod), static_cast<snd_pcm_sframes_t>(kPeriod)) << gAlsaErrors;
    }
    EXPECT_EQ(AvailUntilXrun(pcm), -EPIPE);
    EXPECT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_XRUN);
    ASSERT_EQ(snd_pcm_prepare(pcm), 0) << gAlsaErrors;
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    ASSERT_NO_FATAL_FAILURE(ReadsThePattern(pcm, 2 * kBuffer));
    Close(pcm);
}

// The blocks the machine misses on the pin's pair are xruns of a program that keeps up: each time the count has
// grown the program hears one, and after prepare it goes on from the new count.
TEST_F(AlsaPluginTest, BlocksTheMachineMissesAreXrunsOncePerGrowth) {
    snd_pcm_t* pcm = nullptr;
    ASSERT_EQ(Open(&pcm, k12, SND_PCM_STREAM_PLAYBACK), 0) << gAlsaErrors;
    ASSERT_EQ(Setup(pcm, SND_PCM_FORMAT_S16_LE, 2), 0) << gAlsaErrors;
    const std::vector<std::uint8_t> period = Pattern(kPeriod * 4, 3);
    int xruns = 0;
    // Writes `periods` periods, recovering from each xrun; stops early once `until` xruns were heard.
    const auto play = [&](int periods, int until) {
        for (int p = 0; p < periods && xruns < until; ++p) {
            const snd_pcm_sframes_t n = snd_pcm_writei(pcm, period.data(), kPeriod);
            if (n == -EPIPE) {
                ++xruns;
                ASSERT_EQ(snd_pcm_prepare(pcm), 0) << gAlsaErrors;
                continue;
            }
            ASSERT_EQ(n, static_cast<snd_pcm_sframes_t>(kPeriod)) << snd_strerror(static_cast<int>(n)) << gAlsaErrors;
        }
    };
    const auto missed = [&](int blocks) {
        std::ofstream(cvaudio::SimulatedWaveBackend::MissedFile(played(), 0, cvaudio::Direction::Playback,
                                                                "Corvel MK 1-2"))
            << blocks;
    };
    play(8, 1);
    ASSERT_EQ(xruns, 0) << "the program kept up and the machine missed nothing";
    for (const int blocks : {2, 5}) {
        const int before = xruns;
        missed(blocks);
        play(1000, before + 1);  // a period is heard within a period or two
        ASSERT_EQ(xruns, before + 1);
        play(8, before + 2);
        EXPECT_EQ(xruns, before + 1) << "one growth, more than one xrun";
    }
    EXPECT_EQ(snd_pcm_drain(pcm), 0) << gAlsaErrors;
    Close(pcm);
}

}  // namespace
}  // namespace cvalsa
