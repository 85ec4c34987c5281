// `corvelmk stream` as a user runs it against the machine with the real driver (real time, so the files are
// short): wrong arguments exit 2 and name what is wrong, a file plays to its end through a play pair, and a
// record pair fills a WAV file of the width asked for.
#include "tools/card_command_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <signal.h>
#include <sched.h>

#include <chrono>
#include <fstream>
#include <vector>

namespace {

using cvtools::testing::CardCommandTest;
using cvtools::testing::FinishTool;
using cvtools::testing::RunningTool;
using cvtools::testing::Shown;
using cvtools::testing::ToolRun;
using ::testing::HasSubstr;

using StreamCommandTest = CardCommandTest;

// A stream's last words: what it moved, its pin's xruns when it went through the audio stack, then the blocks the
// machine missed on its pair meanwhile (as many as the machine's load made).
void ExpectEnded(const std::string& out, const std::string& moved) {
    EXPECT_THAT(out, ::testing::StartsWith(moved));
    EXPECT_THAT(out.substr(std::min(out.size(), moved.size())),
                ::testing::MatchesRegex("(xruns: [0-9]+ \\(client [0-9]+, machine [0-9]+\\)\n)?missed blocks: [0-9]+\n"));
}

// A WAV file of `frames` frames of a quiet ramp.
void WriteWav(const std::filesystem::path& path, int format, int channels, sf_count_t frames) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = 48000;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<int> values(static_cast<std::size_t>(frames * channels));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>(i % 1000) << 16;
    EXPECT_EQ(sf_writef_int(file, values.data(), frames), frames);
    sf_close(file);
}

// Whether process `pid` catches `signal` (its SigCgt mask in /proc says so).
bool Catches(int pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    }
    return false;
}

// Waits (with a generous deadline) until the started command follows its stream: it then watches for Ctrl-C.
bool Following(const RunningTool& tool) {
    return cvtools::testing::WaitFor([&tool] { return Catches(tool.pid, SIGINT); }, std::chrono::seconds(30));
}

TEST_F(StreamCommandTest, WrongArgumentsExitWithTwoAndSayWhy) {
    ASSERT_TRUE(startMachine());
    const std::string wav = (dir / "tone.wav").string();
    WriteWav(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 480);
    const std::string out = (dir / "out.wav").string();
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"stream", "play", "8", "Corvel MK 1-2", wav}, "card \"8\" is not a number from 0 to 7"},
        {{"stream", "play", "0", "Corvel MK 99-100", wav}, "no pair of card 0 is named \"Corvel MK 99-100\""},
        {{"stream", "record", "0", "Corvel MK 5-6", out, "--seconds", "1"},
         "Corvel MK 5-6 of card 0 is a play pair: it does not record"},
        {{"stream", "record", "0", "Corvel MK 1-2", out, "--seconds", "1", "--bits", "12"},
         "sample width \"12\" is not 8, 16, 24 or 32"},
        {{"stream", "record", "0", "Corvel MK 1-2", out, "--seconds", "0"}, "recording length \"0\""},
        {{"stream", "record", "0", "Corvel MK 1-2", out}, "--seconds is required"},
    };
    for (const auto& c : cases) {
        const ToolRun result = run(c.args);
        EXPECT_EQ(result.exitCode, 2) << Shown(c.args) << "\n" << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.said)) << Shown(c.args);
        EXPECT_EQ(result.out, "") << Shown(c.args);
    }
    EXPECT_FALSE(std::filesystem::exists(out));
}

// A pair name of another card: the message names the pairs this card has (card 1's are numbered on from card
// 0's twelve channels), so the right name is one look away.
TEST_F(StreamCommandTest, AWrongPairNameListsThePairsOfTheCard) {
    ASSERT_TRUE(startMachine());
    const ToolRun plugged = run({"machine", "plug", "4444:09"});
    ASSERT_EQ(plugged.exitCode, 0) << plugged.err;
    const std::string wav = (dir / "tone.wav").string();
    WriteWav(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 480);
    const ToolRun played = run({"stream", "play", "1", "Corvel MK 1-2", wav});
    EXPECT_EQ(played.exitCode, 2) << played.err;
    EXPECT_THAT(played.err, HasSubstr("no pair of card 1 is named \"Corvel MK 1-2\"; its play pairs are "
                                      "Corvel MK 13-14, Corvel MK 15-16"));
    const ToolRun recorded = run({"stream", "record", "1", "Corvel MK 3-4", (dir / "out.wav").string(), "--seconds", "1"});
    EXPECT_EQ(recorded.exitCode, 2) << recorded.err;
    EXPECT_THAT(recorded.err, HasSubstr("no pair of card 1 is named \"Corvel MK 3-4\"; its record pairs are "
                                        "Corvel MK 13-14"));
}

// The words are right but what they name is not there or cannot be played: the request failed.
TEST_F(StreamCommandTest, MissingCardsAndUnplayableFilesExitWithOne) {
    ASSERT_TRUE(startMachine());
    const std::string wav = (dir / "tone.wav").string();
    WriteWav(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 480);
    const std::string floats = (dir / "floats.wav").string();
    WriteWav(floats, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 480);
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"stream", "play", "3", "Corvel MK 1-2", wav}, "card 3 is not a started card of this machine"},
        {{"stream", "play", "0", "Corvel MK 1-2", floats}, "is not an integer PCM WAV file"},
        {{"stream", "play", "0", "Corvel MK 1-2", (dir / "missing.wav").string()}, "cannot read"},
    };
    for (const auto& c : cases) {
        const ToolRun result = run(c.args);
        EXPECT_EQ(result.exitCode, 1) << Shown(c.args) << "\n" << result.err;
        EXPECT_THAT(result.err, HasSubstr(c.said)) << Shown(c.args);
        EXPECT_EQ(result.out, "") << Shown(c.args);
    }
}

// A ring too long for the card's DMA buffer keeps every pair from opening; the refusal names that, not the format.
TEST_F(StreamCommandTest, APairThatCannotOpenForTheRingSaysSo) {
    ASSERT_TRUE(startMachine());
    ASSERT_EQ(run({"config", "set", "0", "DmaNumBlocks", "510"}).exitCode, 0);
    ASSERT_EQ(run({"machine", "stop"}).exitCode, 0);
    ASSERT_TRUE(startMachine());
    const std::string wav = (dir / "tone.wav").string();
    WriteWav(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 480);
    const ToolRun played = run({"stream", "play", "0", "Corvel MK 1-2", wav});
    EXPECT_EQ(played.exitCode, 1);
    EXPECT_THAT(played.err, HasSubstr("Corvel MK 1-2 of card 0 cannot open: the card's DMA ring does not fit its "
                                      "buffer: DmaNumBlocks 510 makes 8160 frames per channel area"));
    EXPECT_THAT(played.err, ::testing::Not(HasSubstr("conversion")));
}

TEST_F(StreamCommandTest, WithoutAMachineAStreamFails) {
    const std::string wav = (dir / "tone.wav").string();
    WriteWav(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 480);
    const ToolRun result = run({"stream", "play", "0", "Corvel MK 1-2", wav});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.err, HasSubstr("machine is not running"));
}

TEST_F(StreamCommandTest, AFilePlaysToItsEndAndARecordingFillsItsFile) {
    ASSERT_TRUE(startMachine());
    const std::filesystem::path wav = dir / "ramp.wav";
    WriteWav(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, 2400);
    const ToolRun played = run({"stream", "play", "0", "Corvel MK 1-2", wav.string()});
    EXPECT_EQ(played.exitCode, 0) << played.err;
    ExpectEnded(played.out, "played " + wav.string() + " through Corvel MK 1-2 of card 0: 2400 frames\n");
    // It went the way the operating system's programs go: a pin of the driver's wave filter, in the file's format.
    EXPECT_THAT(cvtools::testing::ReadWholeFile(runtimeDir() / "machine.log"),
                HasSubstr("audio stream 1: Corvel MK 1-2 of card 0 (playback) opened with 1 ch 24 bit 48000 Hz"));

    const std::filesystem::path recorded = dir / "recorded.wav";
    const ToolRun record =
        run({"stream", "record", "0", "Corvel MK 1-2", recorded.string(), "--seconds", "0.05", "--bits", "24"});
    EXPECT_EQ(record.exitCode, 0) << record.err;
    EXPECT_THAT(record.out, HasSubstr("recorded " + recorded.string() + " from Corvel MK 1-2 of card 0: "));
    SF_INFO info{};
    SNDFILE* file = sf_open(recorded.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_close(file);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    // The card's clock still runs at the rate the played file set.
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.frames, 2400);
    EXPECT_THAT(record.out, HasSubstr(": 2400 frames\n"));

    // The channel pairs' own way stays: the machine's stream job plays the file.
    const ToolRun direct = run({"stream", "play", "0", "Corvel MK 1-2", wav.string(), "--via", "pairs"});
    EXPECT_EQ(direct.exitCode, 0) << direct.err;
    ExpectEnded(direct.out, "played " + wav.string() + " through Corvel MK 1-2 of card 0: 2400 frames\n");
    EXPECT_THAT(cvtools::testing::ReadWholeFile(runtimeDir() / "machine.log"), HasSubstr("stream play 0"));

    // A relative name is the caller's: the machine writes the file into the command's working folder.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const ToolRun relative = run({"stream", "record", "0", "Corvel MK 3-4", "relative.wav", "--seconds", "0.01"});
    std::filesystem::current_path(before);
    EXPECT_EQ(relative.exitCode, 0) << relative.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "relative.wav"));
}

// Ctrl-C while a file plays cancels the stream in the machine, not only the command: the command ends as
// interrupted and the pair is free for the next stream at once (a stream left playing would hold it open).
TEST_F(StreamCommandTest, ControlCCancelsTheStreamInTheMachine) {
    ASSERT_TRUE(startMachine());
    const std::filesystem::path wav = dir / "long.wav";
    WriteWav(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000 * 20);
    const std::filesystem::path scratch = dir / "long-run";
    std::filesystem::create_directories(scratch);
    const RunningTool playing = start({"stream", "play", "0", "Corvel MK 1-2", wav.string()}, scratch);
    ASSERT_GE(playing.pid, 0);
    // Once the command watches for Ctrl-C, its stream is running in the machine.
    ASSERT_TRUE(Following(playing));
    ASSERT_EQ(::kill(playing.pid, SIGINT), 0);
    const ToolRun ended = FinishTool(playing);
    EXPECT_EQ(ended.exitCode, 128 + SIGINT) << ended.err;
    EXPECT_THAT(ended.err, HasSubstr("interrupted: the stream was cancelled"));
    EXPECT_EQ(ended.out, "");

    const std::filesystem::path shortWav = dir / "short.wav";
    WriteWav(shortWav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 480);
    const ToolRun next = run({"stream", "play", "0", "Corvel MK 1-2", shortWav.string()});
    EXPECT_EQ(next.exitCode, 0) << next.err;
}


// A board that goes without asking ends the streams of its own card, whose client says so and fails; a stream
// on another card plays on to its end.
TEST_F(StreamCommandTest, ASurpriseRemovalEndsOnlyTheRemovedCardsStreams) {
    ASSERT_TRUE(startMachine());
    const ToolRun plugged = run({"machine", "plug", "4444:09"});
    ASSERT_EQ(plugged.exitCode, 0) << plugged.err;
    const std::filesystem::path removedWav = dir / "removed.wav";
    WriteWav(removedWav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000 * 60);
    const std::filesystem::path staysWav = dir / "stays.wav";
    WriteWav(staysWav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000 * 3);
    std::filesystem::create_directories(dir / "removed");
    std::filesystem::create_directories(dir / "stays");
    const RunningTool removed = start({"stream", "play", "0", "Corvel MK 1-2", removedWav.string()}, dir / "removed");
    // Card 1's pairs are numbered on from card 0's twelve channels.
    const RunningTool stays = start({"stream", "play", "1", "Corvel MK 13-14", staysWav.string()}, dir / "stays");
    ASSERT_TRUE(Following(removed));
    ASSERT_TRUE(Following(stays));

    const ToolRun unplugged = run({"machine", "unplug", "0", "--how", "surprise"});
    EXPECT_EQ(unplugged.exitCode, 0) << unplugged.err;

    const ToolRun removedEnd = FinishTool(removed);
    EXPECT_EQ(removedEnd.exitCode, 1) << removedEnd.err;
    EXPECT_THAT(removedEnd.err, HasSubstr("card 0 was removed"));
    const ToolRun staysEnd = FinishTool(stays);
    EXPECT_EQ(staysEnd.exitCode, 0) << staysEnd.err;
    ExpectEnded(staysEnd.out, "played " + staysWav.string() + " through Corvel MK 13-14 of card 1: 144000 frames\n");
    // The removed card's stream let go of the driver before the card went: nothing of it is left.
    const ToolRun stopped = run({"machine", "stop"});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.out << stopped.err;
    EXPECT_THAT(stopped.out, HasSubstr("pool: 0 tagged allocations outstanding"));
}

// An orderly removal or stop while a file plays through the audio stack: the stack closes the card's pins when
// the card's removal asks, so the card goes; the stream's client says the card was removed, and nothing of it
// is left when the machine stops.
TEST_F(StreamCommandTest, AnOrderlyRemovalOrStopEndsTheStacksStreamAndTheCardGoes) {
    ASSERT_TRUE(startMachine());
    const std::filesystem::path wav = dir / "long.wav";
    WriteWav(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000 * 60);
    for (const char* how : {"remove", "stop"}) {
        SCOPED_TRACE(how);
        std::filesystem::create_directories(dir / how);
        const RunningTool playing = start({"stream", "play", "0", "Corvel MK 1-2", wav.string()}, dir / how);
        ASSERT_TRUE(Following(playing));

        const ToolRun unplugged = run({"machine", "unplug", "0", "--how", how});
        EXPECT_EQ(unplugged.exitCode, 0) << unplugged.out << unplugged.err;
        const ToolRun ended = FinishTool(playing);
        EXPECT_EQ(ended.exitCode, 1) << ended.err;
        EXPECT_THAT(ended.err, HasSubstr("card 0 was removed"));
        const ToolRun plugged = run({"machine", "plug", "4444:09"});
        ASSERT_EQ(plugged.exitCode, 0) << plugged.err;
    }
    const ToolRun stopped = run({"machine", "stop"});
    EXPECT_EQ(stopped.exitCode, 0) << stopped.out << stopped.err;
    EXPECT_THAT(stopped.out, HasSubstr("pool: 0 tagged allocations outstanding"));
}

// A client killed while its file plays takes its stream along: the machine stops it and frees the pair.
TEST_F(StreamCommandTest, AStreamEndsWhenItsClientIsKilled) {
    ASSERT_TRUE(startMachine());
    const std::filesystem::path wav = dir / "long.wav";
    WriteWav(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000 * 60);
    std::filesystem::create_directories(dir / "killed");
    const RunningTool playing = start({"stream", "play", "0", "Corvel MK 1-2", wav.string()}, dir / "killed");
    ASSERT_TRUE(Following(playing));
    ASSERT_EQ(::kill(playing.pid, SIGKILL), 0);
    EXPECT_EQ(FinishTool(playing).exitCode, 128 + SIGKILL);

    // The machine says so in its log once it has stopped the stream.
    const std::filesystem::path log = runtimeDir() / "machine.log";
    const auto stopped = [&log] {
        return cvtools::testing::ReadWholeFile(log).find("its client went away; stopped") != std::string::npos;
    };
    cvtools::testing::WaitFor(stopped, std::chrono::seconds(30));
    EXPECT_THAT(cvtools::testing::ReadWholeFile(log), HasSubstr("stream 1: its client went away; stopped"));
    const std::filesystem::path shortWav = dir / "short.wav";
    WriteWav(shortWav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 480);
    const ToolRun next = run({"stream", "play", "0", "Corvel MK 1-2", shortWav.string()});
    EXPECT_EQ(next.exitCode, 0) << next.err;
}

}  // namespace
