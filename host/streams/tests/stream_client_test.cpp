// Stream clients on a machine with the real driver and a board, in virtual time: WAV files played through play
// pairs come out of the board's outputs unchanged at 24 bits, board inputs recorded through record pairs come
// back unchanged, a paused or closed play pair leaves silence, and what a pair cannot carry is refused.
#include "host/streams/stream_client.h"

#include "board/sample_clock.h"
#include "driver/audio/clock/clock_attach.h"
#include "driver/audio/pairs/pair_operations.h"
#include "driver/testing/driver_machine_test_base.h"
#include "host/streams/stream_pairs.h"
#include "host/streams/wav_frames.h"

#include <sndfile.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace cvstream {
namespace {

using corvelmk::ChannelPair;
using corvelmk::kPairPlay;
using corvelmk::kPairRecord;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kL = 256;  // ring length of the default "DmaNumBlocks" 16

struct WavData {
    int channels = 0;
    int rate = 0;
    std::vector<int> values;  // left-justified, as libsndfile reads integers
    std::size_t Frames() const { return channels == 0 ? 0 : values.size() / static_cast<std::size_t>(channels); }
};

int SubtypeOf(int bits) {
    switch (bits) {
    case 8:
        return SF_FORMAT_PCM_U8;
    case 16:
        return SF_FORMAT_PCM_16;
    case 24:
        return SF_FORMAT_PCM_24;
    default:
        return SF_FORMAT_PCM_32;
    }
}

void WriteWav(const std::filesystem::path& path, int format, const WavData& data) {
    SF_INFO info{};
    info.channels = data.channels;
    info.samplerate = data.rate;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(sf_writef_int(file, data.values.data(), static_cast<sf_count_t>(data.Frames())),
              static_cast<sf_count_t>(data.Frames()));
    EXPECT_EQ(sf_close(file), 0);
}

WavData ReadWav(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    WavData data;
    EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    if (file == nullptr) return data;
    data.channels = info.channels;
    data.rate = info.samplerate;
    data.values.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    EXPECT_EQ(sf_readf_int(file, data.values.data(), info.frames), info.frames);
    sf_close(file);
    return data;
}

// Noise over the whole range of `bits`-bit samples; the first frame is never silent, so a copy can be found.
WavData Noise(int channels, int bits, std::size_t frames, unsigned seed) {
    std::mt19937 random(seed);
    WavData data{channels, static_cast<int>(kRate), {}};
    const std::uint32_t keep = bits == 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1);
    for (std::size_t i = 0; i < frames * static_cast<std::size_t>(channels); ++i) {
        data.values.push_back(static_cast<int>(static_cast<std::uint32_t>(random()) & keep));
    }
    for (int c = 0; c < channels; ++c) data.values[static_cast<std::size_t>(c)] = 1 << 30;
    return data;
}

// What one stereo output carries, in 24-bit samples.
struct Frame24 {
    int left = 0;
    int right = 0;
    bool operator==(const Frame24&) const = default;
};

std::vector<Frame24> Frames24(const WavData& data, int firstChannel) {
    std::vector<Frame24> frames;
    for (std::size_t f = 0; f < data.Frames(); ++f) {
        const std::size_t base = f * static_cast<std::size_t>(data.channels);
        const int left = data.values[base + static_cast<std::size_t>(firstChannel)];
        // A mono stream plays on both channels of its pair.
        const int right = data.channels == 1 ? left : data.values[base + static_cast<std::size_t>(firstChannel) + 1];
        frames.push_back({left >> 8, right >> 8});
    }
    return frames;
}

std::size_t FirstSound(const std::vector<Frame24>& frames) {
    const auto it = std::find_if(frames.begin(), frames.end(), [](const Frame24& f) { return f != Frame24{}; });
    return static_cast<std::size_t>(it - frames.begin());
}

class StreamClientTest : public corvelmk::testing::DriverMachineTest {
protected:
    void SetUp() override {
        DriverMachineTest::SetUp();
        // The card starts at the streams' rate, so an open finds the clock there and nothing waits for it.
        SetCardSetting(0, "DefaultRate", kRate);
        const cvhost::PlugResult plugged = machine_->Plug(*cvboard::BoardDescription::Parse("4448:0A").description);
        ASSERT_TRUE(plugged.ok) << plugged.message;
        board_ = machine_->BoardIn(0);
        card_ = FindCard(0);
        ASSERT_NE(card_, nullptr);
        ASSERT_EQ(card_->dmaEngine->ringLength, kL);
        ASSERT_EQ(card_->dmaEngine->mode, 2);
    }
    void TearDown() override {
        streams_.clear();
        if (machine_) {
            const cvhost::StopReport stopped = machine_->Stop();
            EXPECT_EQ(stopped.outstanding, 0u) << stopped.text;
        }
    }

    ChannelPair& Pair(LONG direction, const char* name) {
        ChannelPair* pair = FindPair(*card_, direction, name);
        EXPECT_NE(pair, nullptr) << name;
        return *pair;
    }
    std::filesystem::path File(const std::string& name) { return dir_ / name; }

    StreamClient& Play(const char* pairName, const std::filesystem::path& path) {
        std::string error;
        std::unique_ptr<WavFileSource> source = WavFileSource::Open(path, error);
        EXPECT_TRUE(source) << error;
        OpenFailure failure;
        auto client = StreamClient::Play(*card_, Pair(kPairPlay, pairName), std::move(source), failure);
        EXPECT_TRUE(client) << failure.message;
        return *streams_.emplace_back(std::move(client));
    }
    StreamClient& Record(const char* pairName, const std::filesystem::path& path, int bits, std::uint64_t frames) {
        const corvelmk::StreamFormat format = PcmFormat(2, static_cast<std::uint32_t>(bits), kRate);
        std::string error;
        std::unique_ptr<WavFileSink> sink = WavFileSink::Create(path, format, error);
        EXPECT_TRUE(sink) << error;
        OpenFailure failure;
        auto client = StreamClient::Record(*card_, Pair(kPairRecord, pairName), format, std::move(sink), frames,
                                           failure);
        EXPECT_TRUE(client) << failure.message;
        return *streams_.emplace_back(std::move(client));
    }

    // Output `output` from this moment on, `frames` frames of it.
    std::shared_ptr<cvboard::OutputCapture> Capture(int output, std::size_t frames) {
        // The capture counts its length at the rate the board runs at now, which the stream may change yet.
        const std::uint32_t rate = board_->State().dma.sampleRate;
        std::string error;
        auto capture = board_->StartCapture(output, File("out" + std::to_string(output) + ".wav"),
                                            static_cast<double>(frames) / rate, error);
        EXPECT_TRUE(capture) << error;
        return capture;
    }
    std::vector<Frame24> Captured(const std::shared_ptr<cvboard::OutputCapture>& capture) {
        const cvboard::CaptureStatus status = capture->Wait();
        EXPECT_EQ(status.state, cvboard::CaptureStatus::State::Done) << status.error;
        return Frames24(ReadWav(status.path), 0);
    }

    // Lets virtual time run, a block at most per step, until `done` holds; fails after `limitMs`.
    template <typename Done>
    void RunUntil(Done done, int limitMs = 2000) {
        for (int step = 0; step < limitMs * 10 && !done(); ++step) {
            machine_->Kernel().advanceBy(100 * cvclock::kMicrosecond);
        }
        ASSERT_TRUE(done()) << "still waiting after " << limitMs << " ms of virtual time";
    }
    void RunBlocks(int blocks) {
        const LONG target = card_->dpc.processedBlocks + blocks;
        RunUntil([&] { return card_->dpc.processedBlocks >= target; });
    }
    void RunToEnd(const StreamClient& client) {
        RunUntil([&] { return client.Ended(); });
        const StreamProgress progress = client.Progress();
        EXPECT_EQ(progress.state, StreamState::Done) << progress.error;
    }

    cvboard::Board* board_ = nullptr;
    corvelmk::CardContext* card_ = nullptr;
    std::vector<std::unique_ptr<StreamClient>> streams_;
};

// Every width and a mono file through "Corvel MK 1-2": output 0 carries each sample unchanged at 24 bits.
TEST_F(StreamClientTest, PlayedFilesLeaveTheOutputBitExact) {
    struct Case {
        int bits;
        int channels;
    };
    const Case cases[] = {{16, 2}, {24, 2}, {8, 2}, {32, 2}, {16, 1}};
    const std::size_t frames = 3000;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bit, " + std::to_string(c.channels) + " channels");
        const WavData file = Noise(c.channels, c.bits, frames, static_cast<unsigned>(c.bits + c.channels));
        const std::filesystem::path path = File("play" + std::to_string(c.bits) + ".wav");
        WriteWav(path, SF_FORMAT_WAV | SubtypeOf(c.bits), file);
        const cvclock::Nanos captureAt = machine_->Kernel().now();
        auto capture = Capture(0, frames + kL / 2);
        StreamClient& client = Play("Corvel MK 1-2", path);
        // The outputs carry the clock's silence until the DMA's start interrupt, which follows the open.
        const std::size_t beforeDma =
            cvboard::FramesElapsed(board_->State().dma.startedAt - captureAt, kRate);
        EXPECT_EQ(client.Format().bytesPerSample, static_cast<ULONG>(c.bits / 8));
        RunToEnd(client);
        EXPECT_EQ(client.Progress().frames, frames);
        EXPECT_EQ(client.Progress().wanted, frames);
        EXPECT_EQ(client.Pair().open, 0);

        const std::vector<Frame24> out = Captured(capture);
        const std::vector<Frame24> expected = Frames24(file, 0);
        const std::size_t start = FirstSound(out);
        ASSERT_LE(start + frames, out.size());
        ASSERT_GE(start, beforeDma);
        EXPECT_LE(start - beforeDma, 4u);  // the lead a prime gives from a stopped engine
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + static_cast<std::ptrdiff_t>(start)));
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(start + frames), out.end(),
                                [](const Frame24& f) { return f == Frame24{}; }));
    }
}

// An 8-channel stream on the first play pair of the TDM group spans its four pairs' ring areas (play channels
// 8-15): every frame the pump put there is a frame of the file across all eight areas, and the pair enables all
// eight channels, so outputs 4 to 7 carry the file's channels 0-1, 2-3, 4-5 and 6-7.
TEST_F(StreamClientTest, AnEightChannelStreamFillsTheGroupsFourPairs) {
    const std::size_t frames = 2000;
    const WavData file = Noise(8, 16, frames, 8);
    const std::filesystem::path path = File("eight.wav");
    WriteWav(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, file);
    std::vector<std::shared_ptr<cvboard::OutputCapture>> captures;
    for (int output = 4; output < 8; ++output) captures.push_back(Capture(output, frames + kL / 2));
    auto quiet = Capture(0, frames);
    StreamClient& client = Play("Corvel MK 9-10", path);
    RunBlocks(6);
    // The ring words of the file's frames: 24-bit samples, channel by channel.
    std::set<std::vector<ULONG>> fileFrames;
    for (std::size_t f = 0; f < frames; ++f) {
        std::vector<ULONG> words;
        for (std::size_t c = 0; c < 8; ++c) {
            words.push_back(cvboard::WordFromSample(file.values[f * 8 + c] >> 8));
        }
        fileFrames.insert(words);
    }
    const ChannelPair& pair = client.Pair();
    for (std::uint32_t k = 0; k < kL; ++k) {
        std::vector<ULONG> words;
        for (std::uint32_t c = 0; c < 8; ++c) words.push_back(pair.ringStart[c * kL + k]);
        ASSERT_EQ(fileFrames.count(words), 1u) << "ring frame " << k;
    }
    RunToEnd(client);

    for (std::size_t k = 0; k < captures.size(); ++k) {
        SCOPED_TRACE("output " + std::to_string(4 + k));
        const std::vector<Frame24> out = Captured(captures[k]);
        const std::vector<Frame24> expected = Frames24(file, static_cast<int>(2 * k));
        const std::size_t start = FirstSound(out);
        ASSERT_LE(start + frames, out.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + static_cast<std::ptrdiff_t>(start)));
    }
    const std::vector<Frame24> silent = Captured(quiet);
    EXPECT_EQ(FirstSound(silent), silent.size());
}

// A file on board input pair 0, recorded through "Corvel MK 1-2" at its own width (and a 24-bit input at 32
// bits, which carries the same left-justified samples), comes back unchanged.
TEST_F(StreamClientTest, RecordedInputsComeBackUnchanged) {
    struct Case {
        int inputBits;
        int recordBits;
    };
    const Case cases[] = {{16, 16}, {24, 24}, {8, 8}, {24, 32}};
    const std::size_t frames = 2500;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.inputBits) + " bit input recorded at " + std::to_string(c.recordBits));
        const WavData input = Noise(2, c.inputBits, frames, static_cast<unsigned>(100 + c.recordBits));
        const std::filesystem::path inputPath = File("input" + std::to_string(c.recordBits) + ".wav");
        WriteWav(inputPath, SF_FORMAT_WAV | SubtypeOf(c.inputBits), input);
        const std::filesystem::path recorded = File("recorded" + std::to_string(c.recordBits) + ".wav");
        StreamClient& client = Record("Corvel MK 1-2", recorded, c.recordBits, frames + kL);
        // A file plays from the moment it is set, stream or not: it is set once the card's engine runs for the
        // recording, so it begins within the recording's first half ring.
        RunUntil([&] { return board_->State().dma.running; });
        std::string error;
        ASSERT_TRUE(board_->SetInputSource(0, *cvboard::InputSourceSpec::Parse("file:" + inputPath.string()).source,
                                           error))
            << error;
        RunToEnd(client);
        EXPECT_EQ(client.Progress().frames, frames + kL);
        EXPECT_EQ(client.Pair().open, 0);

        const WavData back = ReadWav(recorded);
        EXPECT_EQ(back.channels, 2);
        EXPECT_EQ(back.rate, static_cast<int>(kRate));
        ASSERT_EQ(back.Frames(), frames + kL);
        const std::vector<Frame24> got = Frames24(back, 0);
        const std::size_t start = FirstSound(got);
        ASSERT_LE(start + frames, back.Frames());
        EXPECT_TRUE(std::equal(input.values.begin(), input.values.end(), back.values.begin() +
                                                                             static_cast<std::ptrdiff_t>(2 * start)));
        ASSERT_TRUE(board_->SetInputSource(0, cvboard::InputSourceSpec{}, error)) << error;
    }
}

// A ramp whose left sample is its frame number + 1 (the right one its negative): every frame on the output
// says where it came from.
WavData Ramp(std::size_t frames) {
    WavData data{2, static_cast<int>(kRate), {}};
    for (std::size_t i = 0; i < frames; ++i) {
        const int n = static_cast<int>(i) + 1;
        data.values.push_back(n << 16);
        data.values.push_back(-n << 16);
    }
    return data;
}

struct RampRun {
    int first = 0;  // frame numbers of the file
    int last = 0;
    std::size_t silenceBefore = 0;  // silent output frames before the run
};

// The stretches of the ramp on the output: each must go on frame by frame, with nothing repeated or mixed.
std::vector<RampRun> RampRuns(const std::vector<Frame24>& out) {
    std::vector<RampRun> runs;
    std::size_t silence = 0;
    for (const Frame24& f : out) {
        if (f == Frame24{}) {
            ++silence;
            continue;
        }
        const int n = (f.left >> 8) - 1;
        EXPECT_EQ(f.right, -f.left);
        if (runs.empty() || silence > 0 || n != runs.back().last + 1) {
            runs.push_back({n, n, silence});
        } else {
            runs.back().last = n;
        }
        silence = 0;
    }
    return runs;
}

// Mode 2, with another pair keeping the engine running: a paused play pair falls silent, goes on after the
// resume from later frames (nothing repeated), and a closed one stays silent.
TEST_F(StreamClientTest, APausedOrClosedPlayPairLeavesSilence) {
    const std::filesystem::path keep = File("keep.wav");
    WriteWav(keep, SF_FORMAT_WAV | SF_FORMAT_PCM_16, Noise(2, 16, 20000, 3));
    const std::filesystem::path ramp = File("ramp.wav");
    const std::size_t frames = 6000;
    WriteWav(ramp, SF_FORMAT_WAV | SF_FORMAT_PCM_16, Ramp(frames));
    const std::size_t captured = 8000;
    auto capture = Capture(0, captured);
    StreamClient& keeper = Play("Corvel MK 3-4", keep);
    RunBlocks(2);
    StreamClient& client = Play("Corvel MK 1-2", ramp);
    RunBlocks(8);
    ASSERT_TRUE(client.Pause());
    EXPECT_EQ(card_->dmaEngine->state, corvelmk::kEngineRunning);
    RunBlocks(16);  // 2048 frames
    ASSERT_TRUE(client.Resume());
    RunBlocks(10);
    client.Close("closed by the test");
    EXPECT_EQ(client.Progress().state, StreamState::Failed);
    EXPECT_EQ(client.Progress().error, "closed by the test");
    EXPECT_EQ(client.Pair().open, 0);
    EXPECT_FALSE(client.Pause());
    RunUntil([&] { return capture->Status().state != cvboard::CaptureStatus::State::Running; });
    EXPECT_EQ(keeper.Progress().state, StreamState::Running);

    const std::vector<Frame24> out = Captured(capture);
    const std::vector<RampRun> runs = RampRuns(out);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].first, 0);
    // The pause silences the ring as the hardware passes: at most a ring of frames plays after it.
    EXPECT_GE(runs[1].silenceBefore, 2048u - kL);
    EXPECT_GT(runs[1].first, runs[0].last);
    EXPECT_LT(runs[1].last, static_cast<int>(frames) - 1);
    // After the close only silence, for the rest of the capture.
    std::size_t trailing = 0;
    for (auto it = out.rbegin(); it != out.rend() && *it == Frame24{}; ++it) ++trailing;
    EXPECT_GE(trailing, 1000u);
}

// A record pair paused while the engine runs on for another pair skips what the input carried meanwhile and
// goes on without repeating a frame.
TEST_F(StreamClientTest, APausedRecordPairGoesOnWithLaterFrames) {
    const std::filesystem::path keep = File("keep.wav");
    WriteWav(keep, SF_FORMAT_WAV | SF_FORMAT_PCM_16, Noise(2, 16, 20000, 4));
    const std::filesystem::path ramp = File("ramp.wav");
    WriteWav(ramp, SF_FORMAT_WAV | SF_FORMAT_PCM_16, Ramp(20000));
    std::string error;
    ASSERT_TRUE(board_->SetInputSource(0, *cvboard::InputSourceSpec::Parse("file:" + ramp.string()).source, error))
        << error;
    Play("Corvel MK 3-4", keep);
    RunBlocks(2);
    const std::filesystem::path recorded = File("recorded.wav");
    StreamClient& client = Record("Corvel MK 1-2", recorded, 16, 3000);
    RunBlocks(8);
    ASSERT_TRUE(client.Pause());
    EXPECT_EQ(client.Pair().paused, 1);
    RunBlocks(8);  // 1024 frames
    ASSERT_TRUE(client.Resume());
    EXPECT_EQ(client.Pair().paused, 0);
    RunToEnd(client);

    const WavData back = ReadWav(recorded);
    ASSERT_EQ(back.Frames(), 3000u);
    const std::vector<RampRun> runs = RampRuns(Frames24(back, 0));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].silenceBefore, 0u);
    EXPECT_EQ(runs[1].silenceBefore, 0u);
    EXPECT_GE(runs[1].first - runs[0].last - 1, 1024);
}

TEST_F(StreamClientTest, WhatAPairCannotCarryIsRefusedAndChangesNothing) {
    const auto play = [&](const char* pair, int channels, int bits, int rate) {
        WavData data = Noise(channels, bits, 100, 1);
        data.rate = rate;
        const std::filesystem::path path = File("refused.wav");
        WriteWav(path, SF_FORMAT_WAV | SubtypeOf(bits), data);
        std::string error;
        OpenFailure failure;
        auto client = StreamClient::Play(*card_, Pair(kPairPlay, pair), WavFileSource::Open(path, error), failure);
        return std::make_pair(client != nullptr, failure);
    };
    struct Case {
        const char* what;
        const char* pair;
        int channels, bits, rate;
        const char* message;
    };
    const Case cases[] = {
        {"three-byte samples on four channels", "Corvel MK 9-10", 4, 24, 48000,
         "more than two channels take 16- or 32-bit samples only"},
        {"four channels on a group's second pair", "Corvel MK 11-12", 4, 16, 48000,
         "Corvel MK 11-12 carries 1 to 2 channels, not 4"},
        {"a rate below the AES window", "Corvel MK 3-4", 2, 16, 8000, "Corvel MK 3-4 runs at 32000 to 192000 Hz, not 8000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [opened, failure] = play(c.pair, c.channels, c.bits, c.rate);
        EXPECT_FALSE(opened);
        EXPECT_EQ(failure.message, c.message);
        EXPECT_EQ(Pair(kPairPlay, c.pair).open, 0);
    }
    EXPECT_EQ(card_->openPairs, 0);

    // The pair's own codes: open already, and a clock held at another rate.
    const std::filesystem::path path = File("long.wav");
    WriteWav(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, Noise(2, 16, 20000, 2));
    Play("Corvel MK 1-2", path);
    std::string error;
    OpenFailure failure;
    EXPECT_FALSE(StreamClient::Play(*card_, Pair(kPairPlay, "Corvel MK 1-2"), WavFileSource::Open(path, error),
                                    failure));
    EXPECT_EQ(failure.code, corvelmk::kPairAlreadyOpen);
    EXPECT_EQ(failure.message, "-50: the pair is open already");
    const auto [opened, held] = play("Corvel MK 3-4", 2, 16, 44100);
    EXPECT_FALSE(opened);
    EXPECT_EQ(held.code, corvelmk::kPairRateHeld);
    EXPECT_EQ(held.message, "-51: the card's clock is held at 48000 Hz");
    EXPECT_EQ(card_->openPairs, 1);

    // Directions: a record pair does not play and a play pair does not record.
    ChannelPair& record = Pair(kPairRecord, "Corvel MK 1-2");
    EXPECT_FALSE(StreamClient::Play(*card_, record, WavFileSource::Open(path, error), failure));
    EXPECT_EQ(failure.message, "Corvel MK 1-2 is not a play pair");
    EXPECT_FALSE(StreamClient::Record(*card_, Pair(kPairPlay, "Corvel MK 3-4"), PcmFormat(2, 16, kRate),
                                      WavFileSink::Create(File("no.wav"), PcmFormat(2, 16, kRate), error), 10,
                                      failure));
    EXPECT_EQ(failure.message, "Corvel MK 3-4 is not a record pair");
}

TEST(WavFrames, OnlyIntegerPcmWavOfOneToEightChannelsIsPlayed) {
    cvtest::TempDir dir;
    const auto refused = [&](int format, int channels) {
        const std::filesystem::path path = dir / "bad.wav";
        WavData data{channels, 48000, std::vector<int>(static_cast<std::size_t>(channels) * 10, 1 << 20)};
        WriteWav(path, format, data);
        std::string error;
        EXPECT_EQ(WavFileSource::Open(path, error), nullptr);
        return error;
    };
    EXPECT_NE(refused(SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2).find("not an integer PCM WAV file"), std::string::npos);
    EXPECT_NE(refused(SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2).find("not an integer PCM WAV file"), std::string::npos);
    EXPECT_NE(refused(SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 9).find("has 9 channels"), std::string::npos);
    std::string error;
    EXPECT_EQ(WavFileSource::Open(dir / "missing.wav", error), nullptr);
    EXPECT_NE(error.find("cannot read"), std::string::npos);
}

// The client samples of each width and back, at the extremes where a sign or offset slip would show.
TEST(WavFrames, SamplesKeepEveryBitThroughClientBytes) {
    const int values[] = {0, INT32_MIN, INT32_MAX, -1, 0x12345678};
    for (std::uint32_t bytes = 1; bytes <= 4; ++bytes) {
        SCOPED_TRACE(bytes);
        const int mask = bytes == 4 ? -1 : static_cast<int>(~((1u << (32 - 8 * bytes)) - 1));
        std::vector<std::uint8_t> encoded(5 * bytes);
        EncodeSamples(values, 5, bytes, encoded.data());
        int decoded[5];
        DecodeSamples(encoded.data(), 5, bytes, decoded);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(decoded[i], values[i] & mask);
    }
    std::uint8_t silence[1];
    const int zero = 0;
    EncodeSamples(&zero, 1, 1, silence);
    EXPECT_EQ(silence[0], 0x80);  // unsigned 8-bit silence
}

}  // namespace
}  // namespace cvstream
